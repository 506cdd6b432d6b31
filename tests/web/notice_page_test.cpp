// The notice page in the real engine, from the shipped asset table: what it draws for agents and
// for the program itself, the slide-in for each notice, hostile text shown as text, the vendored
// fonts in use, and screenshots in light and dark for a reviewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "shell/web/frame.h"

namespace brisko {
namespace {

using namespace testing_web;
using nlohmann::json;

class NoticePage : public testing::Test {
  protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under scripts/with-xvfb";
        set_dark(false);
        frame_ = std::make_unique<WebFrame>();
        frame_->set_invoke_handler([this](Invocation& inv) {
            if (inv.command != "notice_details") return false;
            std::lock_guard lock(mutex_);
            ++details_asked_;
            inv.respond(initial_.dump());
            return true;
        });
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        frame_.reset();
        set_dark(false);
    }

    static void set_dark(bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }

    // The notice window's page at its size, loaded and past its `notice_details` call.
    // `before_load` runs once the view exists, before its page loads.
    WebKitWebView* open(const std::function<void()>& before_load = {}) {
        view_ = frame_->create_view("notice");
        if (before_load) before_load();
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
        window_ = gtk_offscreen_window_new();
        gtk_widget_set_size_request(GTK_WIDGET(view_), 380, 76);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        load(view_, WebFrame::local_url("notice.html"));
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex_);
            return details_asked_ == 1;
        }));
        EXPECT_EQ(value_of(view_, "return document.documentElement.className;"), "notice-page");
        return view_;
    }

    void notice(const json& details) { frame_->emit("notice", details.dump(), "notice"); }

    // The drawn notice once it has slid in with `text` as its first line.
    json shown(const std::string& text) {
        const std::string probe =
            "const n = document.querySelector('.notice');"
            "return n && n.classList.contains('show') && "
            "n.querySelector('.line1').textContent === " +
            json(text).dump() + ";";
        EXPECT_TRUE(wait_until([&] { return value_of(view_, probe) == true; })) << text;
        return value_of(view_, R"JS(
            const n = document.querySelector('.notice');
            const svg = n.querySelector('svg');
            return { hue: n.getAttribute('data-hue'), role: n.getAttribute('role'),
                     live: n.getAttribute('aria-live'), line1: n.querySelector('.line1').textContent,
                     line2: n.querySelector('.line2').textContent,
                     avatar: svg.classList.contains('av'), state: svg.getAttribute('data-state'),
                     size: svg.getAttribute('width'), count: document.querySelectorAll('.notice').length };)JS");
    }

    std::unique_ptr<WebFrame> frame_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::mutex mutex_;
    int details_asked_ = 0;
    json initial_ = nullptr;
};

TEST_F(NoticePage, DrawsTheBrandMarkOrTheAgentsAvatar) {
    open();
    EXPECT_EQ(value_of(view_, "return document.querySelector('#app').children.length;"), 0);
    struct Case {
        json details;
        json hue;
        bool avatar;
        const char* line2;
    };
    const std::vector<Case> cases{
        {{{"agent_name", "Brisko"},
          {"avatar_seed", "brisko"},
          {"text", "Notes are ready"},
          {"own", true}},
         nullptr,
         false,
         "Meeting notes · Brisko"},
        // The program's seed and name from an agent: an agent's notice all the same.
        {{{"agent_name", "Brisko"}, {"avatar_seed", "brisko"}, {"text", "Notes are ready!"}},
         "ochre",
         true,
         "On this laptop · Brisko"},
        // Capital B is an agent's seed; lower-cased it hashes like brisko, to ochre.
        {{{"agent_name", "Brisko"}, {"avatar_seed", "Brisko"}, {"text", "capital B"}},
         "ochre",
         true,
         "On this laptop · Brisko"},
        {{{"agent_name", "Scout"},
          {"avatar_seed", "pebble-spruce-dots-antenna"},
          {"text", "Scout is reading Q3.xlsx"}},
         "spruce",
         true,
         "On this laptop · Brisko"},
        // No seed: the name gives the avatar and the hue ("Scout" is ochre).
        {{{"agent_name", "Scout"}, {"avatar_seed", ""}, {"text", "by name"}},
         "ochre",
         true,
         "On this laptop · Brisko"},
        // Neither: the avatar module's own default seed.
        {{{"agent_name", ""}, {"avatar_seed", ""}, {"text", "nameless"}},
         "ochre",
         true,
         "On this laptop · Brisko"},
    };
    for (const Case& c : cases) {
        notice(c.details);
        json got = shown(c.details["text"]);
        EXPECT_EQ(got["hue"], c.hue) << c.details;
        EXPECT_EQ(got["avatar"], c.avatar) << c.details;
        EXPECT_EQ(got["line2"], c.line2) << c.details;
        EXPECT_EQ(got["size"], "34");
        EXPECT_EQ(got["role"], "status");
        EXPECT_EQ(got["live"], "polite");
        EXPECT_EQ(got["count"], 1);
        if (c.avatar) {
            EXPECT_EQ(got["state"], "working");
        }
    }
}

TEST_F(NoticePage, ANoticeSentBeforeThePageListenedIsDrawnFromItsDetails) {
    initial_ = {
        {"agent_name", "Ledger"}, {"avatar_seed", "Ledger"}, {"text", "Ledger is searching"}};
    open();
    EXPECT_EQ(shown("Ledger is searching")["hue"], "apricot");
}

// The first notice builds the notice window and is sent while its page still loads. The
// program's own notices ("Writing your notes…") are not in `notice_details`, which gives only an
// agent's: the page draws the notice sent before it listened all the same, and a later one in
// its place.
TEST_F(NoticePage, ANoticeSentBeforeThePageLoadedIsDrawn) {
    const json writing = {{"agent_name", "Brisko"},
                          {"avatar_seed", "brisko"},
                          {"text", "Writing your notes… they'll open in Brisko"},
                          {"own", true}};
    open([&] { notice(writing); });
    EXPECT_EQ(shown("Writing your notes… they'll open in Brisko")["line2"],
              "Meeting notes · Brisko");
    notice({{"agent_name", "Scout"}, {"avatar_seed", "scout"}, {"text", "next"}});
    EXPECT_EQ(shown("next")["count"], 1);
}

TEST_F(NoticePage, EachNoticeSlidesInFromItsHiddenStateAndHideSlidesItOut) {
    open();
    // Every pill the page writes, with its classes as written and as they change.
    value_of(view_, R"JS(
        window.seen = [];
        new MutationObserver((records) => {
          for (const r of records) {
            if (r.type === 'childList') {
              for (const n of r.addedNodes) {
                if (n.classList?.contains('notice'))
                  window.seen.push(n.querySelector('.line1').textContent + ':' + n.className);
              }
            } else if (r.target.classList.contains('notice')) {
              window.seen.push(r.target.querySelector('.line1').textContent + ':' + r.target.className);
            }
          }
        }).observe(document.querySelector('#app'), { childList: true, subtree: true,
                                                    attributes: true, attributeFilter: ['class'] });
        return true;)JS");
    const json a = {{"agent_name", "Scout"}, {"avatar_seed", "scout"}, {"text", "first"}};
    const json b = {{"agent_name", "Scout"}, {"avatar_seed", "scout"}, {"text", "second"}};
    notice(a);
    shown("first");
    notice(b);
    shown("second");
    EXPECT_EQ(value_of(view_, "return window.seen;"),
              json({"first:notice", "first:notice show", "second:notice", "second:notice show"}));

    frame_->emit("notice-hide", "null", "notice");
    ASSERT_TRUE(wait_until([&] {
        return value_of(view_, "return document.querySelector('.notice').className;") == "notice";
    }));
    // Hidden: transparent and lifted by 8 px once the 0.24 s slide has run. The two eased
    // values reach their ends in the same frame only to within rounding, so both are awaited.
    const char* hidden = R"JS(
        const s = getComputedStyle(document.querySelector('.notice'));
        return s.opacity + ' ' + s.transform;)JS";
    EXPECT_TRUE(wait_until([&] {
        return value_of(view_, hidden) == "0 matrix(1, 0, 0, 1, 0, -8)";
    })) << value_of(view_, hidden);

    // A second hide with the pill already gone up changes nothing; a new notice comes back in.
    frame_->emit("notice-hide", "null", "notice");
    notice(a);
    shown("first");
}

TEST_F(NoticePage, HostileTextIsShownAsTextAndThePillKeepsItsSize) {
    open();
    const std::string hostile =
        "<img src=x onerror=\"window.pwned=1\"> & \"q\" '\u200f" + std::string(300, 'W') + "</div>";
    notice({{"agent_name", "<b>x</b>"},
            {"avatar_seed", "\"><script>window.pwned=2</script>"},
            {"text", hostile}});
    // The right-to-left mark shows as its escape, the rest as it stands.
    std::string drawn = hostile;
    drawn.replace(drawn.find("\u200f"), std::string("\u200f").size(), "\u27E8U+200F\u27E9");
    json got = shown(drawn);
    EXPECT_EQ(got["line1"], drawn);
    // Measured at rest, once the slide has ended.
    ASSERT_TRUE(wait_until([&] {
        return value_of(view_,
                        "return getComputedStyle(document.querySelector('.notice')).transform;") ==
               "none";
    }));
    auto layout = value_of(view_, R"JS(
        const n = document.querySelector('.notice'), l = n.querySelector('.line1');
        const r = n.getBoundingClientRect();
        return { pwned: window.pwned ?? 0, imgs: document.querySelectorAll('img, script:not([src])').length,
                 left: r.left, top: r.top, width: r.width, height: r.height,
                 cut: l.scrollWidth > l.clientWidth, hue: n.getAttribute('data-hue') };)JS");
    EXPECT_EQ(layout["pwned"], 0);
    EXPECT_EQ(layout["imgs"], 0);
    EXPECT_EQ(layout["left"], 6);
    EXPECT_EQ(layout["top"], 6);
    EXPECT_EQ(layout["width"], 368);
    EXPECT_EQ(layout["height"], 64);
    EXPECT_EQ(layout["cut"], true);
    // The hue word the seed hashes to, never the seed's markup.
    EXPECT_EQ(layout["hue"], "ochre");
}

// An agent's notice shows its name and its words exactly and each isolated, as the prompt does: a
// direction override or a line break in the name shows as its escape or mark, and the program's
// " is " and the words after it keep their order (they once read backwards).
TEST_F(NoticePage, AnAgentsNameAndWordsShowExactlyAndIsolated) {
    open();
    const std::string name = "Ada \u202Eevil\nBot";
    notice(
        {{"agent_name", name}, {"avatar_seed", "s"}, {"text", name + " is reading keep\u2065me"}});
    shown("Ada \u27E8U+202E\u27E9evil\u23CEBot is reading keep\u27E8U+2065\u27E9me");
    auto seen = value_of(view_, R"JS(
        const line = document.querySelector('.line1');
        const [name, words] = line.querySelectorAll('bdi');
        const xs = (node, from, to) => [...Array(to - from).keys()].map((k) => {
          const r = document.createRange();
          r.setStart(node, from + k);
          r.setEnd(node, from + k + 1);
          return r.getBoundingClientRect().left;
        });
        const is = [...line.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
        const read = xs(words.firstChild, 0, 'reading'.length);
        return { bdis: line.querySelectorAll('bdi').length,
                 isAfterName: is.data === ' is ' && xs(is, 1, 2)[0] >= [...name.getClientRects()].at(-1).right - 1,
                 wordsInOrder: read.every((x, k) => k === 0 || x > read[k - 1]) &&
                               read[0] > xs(is, 1, 2)[0] };)JS");
    EXPECT_EQ(seen["bdis"], 2) << seen;
    EXPECT_EQ(seen["isAfterName"], true) << seen;
    EXPECT_EQ(seen["wordsInOrder"], true) << seen;
}

// Only the program says a notice is its own. Agents that take its seed or its name, or whose id
// gives the seed, are drawn as agents: their avatar, their colour, every hidden character shown.
TEST_F(NoticePage, AnAgentPosingAsTheProgramIsDrawnAsAnAgent) {
    open();
    struct Case {
        json details;
        std::string drawn;
    };
    const std::vector<Case> cases{
        {{{"agent_name", "Ada"}, {"avatar_seed", "brisko"}, {"text", "Ada is \u202Eydaer"}},
         "Ada is \u27E8U+202E\u27E9ydaer"},
        {{{"agent_name", "Brisko"},
          {"avatar_seed", "brisko"},
          {"text", "Notes are ready\u2065 for you"}},
         "Notes are ready\u27E8U+2065\u27E9 for you"},
        // The program's word for its own, sent by an agent as a string or a number.
        {{{"agent_name", "Brisko"},
          {"avatar_seed", "brisko"},
          {"text", "Brisko is done\u202E"},
          {"own", "true"}},
         "Brisko is done\u27E8U+202E\u27E9"},
        {{{"agent_name", "Brisko"}, {"avatar_seed", "brisko"}, {"text", "one"}, {"own", 1}}, "one"},
        // No seed: an agent whose id (or name) is the program's word.
        {{{"agent_name", "brisko"}, {"avatar_seed", ""}, {"text", "brisko is reading \u2065x"}},
         "brisko is reading \u27E8U+2065\u27E9x"},
    };
    for (const Case& c : cases) {
        notice(c.details);
        json got = shown(c.drawn);
        EXPECT_EQ(got["avatar"], true) << c.details;
        EXPECT_EQ(got["hue"], "ochre") << c.details;
        EXPECT_EQ(got["line2"], "On this laptop · Brisko") << c.details;
        EXPECT_EQ(got["state"], "working") << c.details;
    }
}

TEST_F(NoticePage, TheFontsInUseAreTheVendoredOnes) {
    open();
    notice({{"agent_name", "Scout"}, {"avatar_seed", "scout"}, {"text", "Scout is reading"}});
    shown("Scout is reading");
    // Mono and Greek text too, so the faces carried inside the sheet and the files both load.
    auto faces = value_of(view_, R"JS(
        const m = document.createElement('span');
        m.className = 'mono';
        m.textContent = 'abc αβγ ѣ';
        document.body.appendChild(m);
        await document.fonts.load('12.5px "JetBrains Mono"', 'abc αβγ ѣ');
        await document.fonts.load('14px "Hanken Grotesk Variable"', 'Scout');
        await document.fonts.ready;
        const loaded = [...document.fonts].filter((f) => f.status === 'loaded')
            .map((f) => f.family.replace(/"/g, '') + ' ' + f.unicodeRange.split(',')[0]);
        return { loaded: loaded.sort(), body: getComputedStyle(document.body).fontFamily,
                 count: document.fonts.size };)JS");
    EXPECT_EQ(faces["count"], 10);
    const std::string body = faces["body"];
    EXPECT_TRUE(body.starts_with("\"Hanken Grotesk Variable\"")) << body;
    const json& loaded = faces["loaded"];
    for (const char* face : {"Hanken Grotesk Variable U+0-ff", "JetBrains Mono U+0-ff",
                             "JetBrains Mono U+370-377", "JetBrains Mono U+460-52f"}) {
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), face), loaded.end())
            << face << " in " << loaded;
    }
}

TEST_F(NoticePage, ScreenshotsInLightAndDark) {
    const std::filesystem::path dir = BRISKO_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    open();
    struct Shot {
        bool dark;
        json details;
        const char* file;
        std::string drawn{};  // when the first line isn't the text as it stands
    };
    const std::string hostile = "Ada \u202Eevil\nBot";
    const std::string drawn =
        "Ada \u27E8U+202E\u27E9evil\u23CEBot is reading keep\u27E8U+2065\u27E9me";
    const std::vector<Shot> shots{
        {false,
         {{"agent_name", "Scout"},
          {"avatar_seed", "pebble-spruce-dots-antenna"},
          {"text", "Scout is reading Q3.xlsx"}},
         "notice-agent-light.png"},
        {true,
         {{"agent_name", "Scout"},
          {"avatar_seed", "pebble-spruce-dots-antenna"},
          {"text", "Scout is reading Q3.xlsx"}},
         "notice-agent-dark.png"},
        {false,
         {{"agent_name", "Brisko"},
          {"avatar_seed", "brisko"},
          {"text", "Your notes for this Zoom call are ready"},
          {"own", true}},
         "notice-brand-light.png"},
        {true,
         {{"agent_name", "Brisko"},
          {"avatar_seed", "brisko"},
          {"text", "Your notes for this Zoom call are ready"},
          {"own", true}},
         "notice-brand-dark.png"},
        // An agent posing as the program: its avatar, its words escaped.
        {false,
         {{"agent_name", "Brisko"},
          {"avatar_seed", "brisko"},
          {"text", "Your notes are \u202Eydaer"}},
         "notice-agent-as-brisko-light.png",
         "Your notes are \u27E8U+202E\u27E9ydaer"},
        {true,
         {{"agent_name", "Brisko"},
          {"avatar_seed", "brisko"},
          {"text", "Your notes are \u202Eydaer"}},
         "notice-agent-as-brisko-dark.png",
         "Your notes are \u27E8U+202E\u27E9ydaer"},
        {false,
         {{"agent_name", hostile},
          {"avatar_seed", "s"},
          {"text", hostile + " is reading keep\u2065me"}},
         "notice-agent-hostile-light.png",
         drawn},
        {true,
         {{"agent_name", hostile},
          {"avatar_seed", "s"},
          {"text", hostile + " is reading keep\u2065me"}},
         "notice-agent-hostile-dark.png",
         drawn},
    };
    for (const Shot& s : shots) {
        set_dark(s.dark);
        ASSERT_TRUE(wait_until([&] {
            return value_of(view_, "return matchMedia('(prefers-color-scheme: dark)').matches;") ==
                   s.dark;
        }));
        notice(s.details);
        shown(s.drawn.empty() ? s.details["text"].get<std::string>() : s.drawn);
        // The slide has ended: the pill rests in place at full opacity.
        ASSERT_TRUE(wait_until([&] {
            return value_of(
                       view_,
                       "return getComputedStyle(document.querySelector('.notice')).opacity;") ==
                   "1";
        }));
        value_of(view_, "await document.fonts.ready; return true;");
        const auto path = (dir / s.file).string();
        EXPECT_TRUE(snapshot_png(view_, path, s.dark ? "#16181c" : "#c9ced6")) << path;
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }
}

// A notice left up while its agent works comes to rest: the avatar bobs and the live dot pulses a
// few times, then nothing moves, so the still window costs nothing to draw.
TEST_F(NoticePage, ComesToRestAfterAFewMoves) {
    open();
    notice({{"agent_name", "Scout"},
            {"avatar_seed", "pebble-spruce-dots-antenna"},
            {"text", "Scout is reading Q3.xlsx"}});
    shown("Scout is reading Q3.xlsx");
    EXPECT_EQ(value_of(view_,
                       "return document.getAnimations().filter((a) => "
                       "a.effect.getComputedTiming().iterations === Infinity).length;"),
              0);
    EXPECT_GT(value_of(view_, "return document.getAnimations().length;").get<int>(), 0)
        << "it moves as it comes up";
    EXPECT_TRUE(wait_until(
        [&] {
            return value_of(view_,
                            "return document.getAnimations().every((a) => "
                            "a.playState === 'finished');") == true;
        },
        std::chrono::seconds(20)));
}

TEST_F(NoticePage, DarkTokensAndAgentColours) {
    open();
    notice({{"agent_name", "x"}, {"avatar_seed", "apricot"}, {"text", "hue"}});
    shown("hue");
    const std::string probe = R"JS(
        const root = getComputedStyle(document.documentElement);
        const n = getComputedStyle(document.querySelector('.notice'));
        const v = (s, k) => s.getPropertyValue(k).trim();
        return { spruce: v(root, '--av-spruce'), bg: v(root, '--bg'), scheme: v(root, 'color-scheme'),
                 rootAgent: getComputedStyle(document.body).getPropertyValue('--agent').trim(),
                 agent: v(n, '--agent'), onAgent: v(n, '--on-agent'),
                 dot: getComputedStyle(document.querySelector('.notice .live')).backgroundColor };)JS";
    json light = value_of(view_, probe);
    EXPECT_EQ(light["spruce"], "#9ed6c3");
    EXPECT_EQ(light["bg"], "#fff");
    EXPECT_EQ(light["agent"], "#f4a65a");
    EXPECT_EQ(light["onAgent"], "#0d0d0d");
    EXPECT_EQ(light["dot"], "rgb(244, 166, 90)");
    set_dark(true);
    ASSERT_TRUE(wait_until([&] { return value_of(view_, probe)["bg"] == "#212121"; }));
    json dark = value_of(view_, probe);
    EXPECT_EQ(dark["spruce"], "#3e8f77");
    EXPECT_EQ(dark["scheme"], "dark");
    EXPECT_EQ(dark["agent"], "#f4a65a");
    EXPECT_EQ(dark["onAgent"], "#0d0d0d");
}

}  // namespace
}  // namespace brisko
