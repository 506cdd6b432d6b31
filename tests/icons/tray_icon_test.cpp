/*
 * Checks the tray icon renderer: each state gives a 44 by 44 RGBA buffer that is black apart from
 * its alpha, states past 3 draw as 3, and chosen pixels carry set alphas.
 */
#include "icons/tray_icon.h"

#include <gtest/gtest.h>

namespace brisko {
namespace {

// Reads the alpha byte of pixel (x, y) in a row-major buffer 44 pixels wide with four bytes per
// pixel, alpha last; for (22, 22) that is (22*44+22)*4+3 = 3963.
int alpha(const std::vector<std::uint8_t>& img, int x, int y) { return img[(y * 44 + x) * 4 + 3]; }

TEST(TrayIcon, SizeAndBlackPixels) {
    for (int state = 0; state < 6; ++state) {
        auto img = draw_tray_icon(static_cast<std::uint8_t>(state));
        // 7744 bytes is 44 × 44 pixels × 4 bytes.
        ASSERT_EQ(img.size(), 7744u);
        for (std::size_t i = 0; i < img.size(); i += 4) {
            // The OR of the three colour bytes is zero only when red, green and blue all are, so
            // only alpha varies.
            ASSERT_EQ(img[i] | img[i + 1] | img[i + 2], 0) << "state " << state;
        }
    }
    // States 4 and 255 render byte for byte as state 3.
    EXPECT_EQ(draw_tray_icon(4), draw_tray_icon(3));
    EXPECT_EQ(draw_tray_icon(255), draw_tray_icon(3));
}

TEST(TrayIcon, MarkedPixels) {
    struct Case {
        int state, x, y, alpha;
    };
    const Case cases[] = {
        {0, 22, 22, 255}, {0, 35, 15, 255}, {0, 15, 22, 0},   {0, 28, 22, 0},   {0, 0, 0, 0},
        {1, 17, 19, 0},   {1, 30, 19, 0},   {1, 15, 23, 255}, {1, 28, 23, 255}, {2, 22, 22, 0},
        {2, 22, 5, 217},  {2, 15, 23, 217}, {3, 35, 8, 255},  {3, 35, 15, 0},
    };
    for (const auto& c : cases) {
        auto img = draw_tray_icon(static_cast<std::uint8_t>(c.state));
        EXPECT_EQ(alpha(img, c.x, c.y), c.alpha)
            << "state " << c.state << " (" << c.x << "," << c.y << ")";
    }
}

}  // namespace
}  // namespace brisko
