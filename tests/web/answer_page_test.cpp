// The loopback answer page as a browser shows it: a plain web view in the real engine, the
// document's parts, its colours in light and dark, and screenshots of both for a reviewer.
#include "auth/answer_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_driver.h"

namespace brisko {
namespace {

using namespace testing_web;
using nlohmann::json;

// Each test gets its own offscreen window and web view holding the loaded answer page; the dark
// preference is reset before and after, so one test's appearance cannot carry into the next.
class AnswerPageView : public testing::Test {
  protected:
    void SetUp() override {
        // gtk_init_check returns false when no display can be opened, and skipping then lets the
        // suite run on machines without one.
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under scripts/with-xvfb";
        // Starting from light means the page loads under the same appearance in every test,
        // whatever was set before.
        set_dark(false);
        // Nothing of the app's own frame: the page stands alone, as in the person's browser.
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        window_ = gtk_offscreen_window_new();
        // A fixed 560 by 420 size gives the page the same viewport each run, which the
        // card-centring checks measure against.
        gtk_widget_set_size_request(GTK_WIDGET(view_), 560, 420);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        // The handler sets this flag through its data pointer only when loading reaches
        // WEBKIT_LOAD_FINISHED; earlier load events leave it false.
        bool finished = false;
        // The unary plus turns the capture-less lambda into a plain function pointer, which
        // G_CALLBACK needs.
        gulong id = g_signal_connect(view_, "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                         if (e == WEBKIT_LOAD_FINISHED)
                                             *static_cast<bool*>(d) = true;
                                     }),
                                     &finished);
        const std::string page = answer_page("ChatGPT is connected", "You can close this tab …");
        // The base URI gives the page a loopback origin, as when it is served from the local
        // address.
        webkit_web_view_load_html(view_, page.c_str(), "http://127.0.0.1/");
        // The handler is connected before the load call, so the finish event cannot be missed
        // while waiting.
        ASSERT_TRUE(wait_until([&] { return finished; }));
        // Disconnecting is needed because the flag lives on this stack frame, which is gone once
        // SetUp returns.
        g_signal_handler_disconnect(view_, id);
    }
    void TearDown() override {
        // Destroying the window also destroys the view it contains.
        if (window_) gtk_widget_destroy(window_);
        set_dark(false);
    }

    static void set_dark(bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                     nullptr);
    }
    // Switches the appearance and waits until the page sees it.
    void appear(bool dark) {
        set_dark(dark);
        // The change reaches the page asynchronously, so the media query is polled until it agrees
        // with the requested scheme rather than checked once.
        ASSERT_TRUE(wait_until([&] {
            return value_of(view_, "return matchMedia('(prefers-color-scheme: dark)').matches;") ==
                   dark;
        }));
    }

    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
};

TEST_F(AnswerPageView, TitleHeadingTextAndMarkAreTheirOwnParts) {
    // One script gathers every fact in a single round trip, and value_of hands back what it
    // returns as JSON.
    const json got = value_of(view_, R"JS(
        const svg = document.querySelector('.c > svg'), box = svg.getBoundingClientRect();
        const card = document.querySelector('.c').getBoundingClientRect();
        return { title: document.title, lang: document.documentElement.lang,
                 charset: document.characterSet,
                 viewport: document.querySelector('meta[name=viewport]').content,
                 h1: [...document.querySelectorAll('h1')].map((e) => e.textContent),
                 p: [...document.querySelectorAll('p')].map((e) => e.textContent),
                 order: [...document.querySelector('.c').children].map((e) => e.localName),
                 viewBox: svg.getAttribute('viewBox'), width: box.width, height: box.height,
                 paths: [...svg.querySelectorAll('path')].map((e) => e.getAttribute('d')),
                 circles: [...svg.querySelectorAll('circle')].map(
                     (e) => [e.getAttribute('cx'), e.getAttribute('cy'), e.getAttribute('r')]),
                 cardWidth: card.width,
                 offCentre: [Math.abs((card.left + card.right) / 2 - innerWidth / 2),
                             Math.abs((card.top + card.bottom) / 2 - innerHeight / 2)] };)JS");
    EXPECT_EQ(got["title"], "Brisko · ChatGPT is connected");
    EXPECT_EQ(got["lang"], "en");
    EXPECT_EQ(got["charset"], "UTF-8");
    EXPECT_EQ(got["viewport"], "width=device-width,initial-scale=1");
    EXPECT_EQ(got["h1"], json({"ChatGPT is connected"}));
    EXPECT_EQ(got["p"], json({"You can close this tab …"}));
    EXPECT_EQ(got["order"], json({"svg", "h1", "p"}));
    EXPECT_EQ(got["viewBox"], "0 0 64 64");
    // The mark's box is 48 px on a side while its viewBox spans 64 units, so it is drawn at three
    // quarters scale.
    EXPECT_EQ(got["width"], 48);
    EXPECT_EQ(got["height"], 48);
    EXPECT_EQ(got["paths"], json({"M32 6c16.6 0 27 11 27 26.6C59 48.8 47.6 59 31.6 59 15.8 59 5 49 "
                                  "5 33.6 5 17.4 16.2 6 32 6z"}));
    EXPECT_EQ(got["circles"], json({{"23.5", "32", "4.2"}, {"40.5", "32", "4.2"}}));
    // 380 px at most, padding included (border-box is only the body's).
    EXPECT_LE(got["cardWidth"].get<double>(), 380 + 2 * 44);
    // Both offsets under one pixel mean the card sits centred horizontally and vertically in the
    // view.
    EXPECT_LT(got["offCentre"][0].get<double>(), 1) << got["offCentre"];
    EXPECT_LT(got["offCentre"][1].get<double>(), 1) << got["offCentre"];
}

TEST_F(AnswerPageView, ColoursFollowTheLightOrDarkAppearance) {
    struct Case {
        bool dark;
        json want;
    };
    const json light{
        {"body", "rgb(229, 230, 231)"}, {"card", "rgb(255, 255, 255)"},
        {"h1", "rgb(13, 13, 13)"},      {"p", "rgb(93, 93, 93)"},
        {"mark", "rgb(13, 13, 13)"},    {"eyes", {"rgb(255, 255, 255)", "rgb(255, 255, 255)"}}};
    // The cases run light, dark, then light again, so the third case shows that switching back
    // restores every light colour.
    const std::vector<Case> cases{
        {false, light},
        {true,
         {{"body", "rgb(23, 23, 23)"},
          {"card", "rgb(42, 42, 42)"},
          {"h1", "rgb(236, 236, 236)"},
          {"p", "rgb(180, 180, 180)"},
          {"mark", "rgb(236, 236, 236)"},
          {"eyes", {"rgb(13, 13, 13)", "rgb(13, 13, 13)"}}}},
        // And back: nothing of the dark scheme stays behind.
        {false, light},
    };
    for (const Case& c : cases) {
        // Any failure inside the loop is tagged with the appearance that was active.
        SCOPED_TRACE(c.dark ? "dark" : "light");
        appear(c.dark);
        // Computed styles report colours as rgb() strings, so the expected values are written the
        // same way for an exact JSON comparison.
        EXPECT_EQ(value_of(view_, R"JS(
            const s = (q) => getComputedStyle(document.querySelector(q));
            return { body: s('body').backgroundColor, card: s('.c').backgroundColor,
                     h1: s('h1').color, p: s('p').color, mark: s('svg path').fill,
                     eyes: [...document.querySelectorAll('svg circle')].map(
                         (e) => getComputedStyle(e).fill) };)JS"),
                  c.want);
    }
}

TEST_F(AnswerPageView, ScreenshotsInLightAndDark) {
    const std::filesystem::path dir = BRISKO_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    for (bool dark : {false, true}) {
        appear(dark);
        // Waiting for document.fonts.ready keeps a shot from catching text drawn in a fallback
        // font.
        value_of(view_, "await document.fonts.ready; return true;");
        const auto path =
            (dir / (dark ? "answer-page-dark.png" : "answer-page-light.png")).string();
        EXPECT_TRUE(snapshot_png(view_, path, nullptr)) << path;
        // A file over 1000 bytes rules out an empty or near-empty PNG; the path is printed to
        // identify the failing shot.
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }
}

}  // namespace
}  // namespace brisko
