#include "context/page_call.h"

namespace brisko {
namespace {

class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  public:
    explicit BoundedBuilder(nlohmann::json& root) : Base(root, false) {}

    bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool too_deep() const { return too_deep_; }

  private:
    bool deeper() {
        if (++depth_ > kMaxPageCallDepth) too_deep_ = true;
        return !too_deep_;
    }
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

std::expected<PageCall, std::string> parse_page_call(std::string_view message) {
    if (message.size() > kMaxPageCallBytes) {
        return std::unexpected("the command's arguments are larger than 1 MiB");
    }
    nlohmann::json root;
    BoundedBuilder builder(root);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(message, &builder, nlohmann::json::input_format_t::json,
                                       true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (builder.too_deep()) return std::unexpected("the command's arguments are nested too deeply");
    if (!ok || builder.is_errored()) {
        return std::unexpected("the command's arguments aren't valid JSON");
    }
    auto cmd = root.is_object() ? root.find("cmd") : root.end();
    if (!root.is_object() || cmd == root.end() || !cmd->is_string() ||
        cmd->get_ref<const std::string&>().empty()) {
        return std::unexpected("the call names no command");
    }
    PageCall call;
    call.command = cmd->get<std::string>();
    if (auto args = root.find("args"); args != root.end() && !args->is_null()) {
        if (!args->is_object()) {
            return std::unexpected("the command's arguments must be a JSON object");
        }
        call.args = std::move(*args);
    }
    return call;
}

}  // namespace brisko
