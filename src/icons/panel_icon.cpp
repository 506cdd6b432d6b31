#include "icons/panel_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "icons/tray_icon.h"

namespace brisko {
namespace {

constexpr int kSide = kTrayIconSize;
// The mark and its outline: near white and near black, so each shows on the other's panels.
constexpr float kMark[3] = {0.97f, 0.97f, 0.97f};
constexpr float kOutline[3] = {0.08f, 0.08f, 0.08f};
// How far the outline reaches past the mark's edge, in pixels of the 44 px canvas (about one
// pixel at the 22 px a panel usually shows it).
constexpr float kOutlineWidth = 2.25f;

std::uint8_t byte(float v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

std::string tray_icon_name(std::uint8_t state) {
    return "brisko-tray-" + std::to_string(state > 3 ? 3 : state) + "-symbolic";
}

std::vector<std::uint8_t> draw_panel_tray_icon(std::uint8_t state) {
    const std::vector<std::uint8_t> mark = draw_tray_icon(state);
    std::vector<float> a(kSide * kSide);
    for (int i = 0; i < kSide * kSide; ++i) a[i] = mark[i * 4 + 3] / 255.0f;
    // The outline: the mark grown by a disc of the outline's width, edges kept soft.
    const int reach = static_cast<int>(std::ceil(kOutlineWidth + 0.5f));
    std::vector<float> grown(kSide * kSide, 0.0f);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            float best = 0.0f;
            for (int dy = -reach; dy <= reach; ++dy) {
                for (int dx = -reach; dx <= reach; ++dx) {
                    const int sx = x + dx, sy = y + dy;
                    if (sx < 0 || sy < 0 || sx >= kSide || sy >= kSide) continue;
                    const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
                    const float cover = std::clamp(kOutlineWidth + 0.5f - d, 0.0f, 1.0f);
                    best = std::max(best, a[sy * kSide + sx] * cover);
                }
            }
            grown[y * kSide + x] = best;
        }
    }
    // The light mark over its dark outline, source-over with straight alpha.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kSide) * kSide * 4);
    for (int i = 0; i < kSide * kSide; ++i) {
        const float top = a[i];
        const float under = grown[i];
        const float alpha = top + (1.0f - top) * under;
        for (int ch = 0; ch < 3; ++ch) {
            const float c =
                alpha > 0 ? (kMark[ch] * top + kOutline[ch] * under * (1.0f - top)) / alpha : 0;
            out[i * 4 + ch] = byte(c);
        }
        out[i * 4 + 3] = byte(alpha);
    }
    return out;
}

std::string tray_icon_svg(std::uint8_t state) {
    if (state > 3) state = 3;
    // The egg: the upper half a little flatter than the lower, as in the drawn mark.
    constexpr const char* kEgg =
        "M4.125 22.6875A17.875 16.84375 0 0 1 39.875 22.6875"
        "A17.875 17.53125 0 0 1 4.125 22.6875Z";
    const auto disc = [](double cx, double cy, double r) {
        char text[160];
        std::snprintf(text, sizeof text, "M%g %gA%g %g 0 1 0 %g %gA%g %g 0 1 0 %g %gZ", cx - r, cy,
                      r, r, cx + r, cy, r, r, cx - r, cy);
        return std::string(text);
    };
    // Paths only, so a host that recolours symbolic icons recolours every part; the outline is
    // drawn in black, which recolouring reads as the text colour too, so there it only makes the
    // mark a little bolder.
    const std::string paint =
        " fill=\"#f7f7f7\" fill-rule=\"evenodd\" stroke=\"#000000\" stroke-width=\"3\""
        " stroke-linejoin=\"round\" paint-order=\"stroke\"";
    std::string body;
    if (state == 2) {
        // The outline of the egg and two small dots, a little faint.
        // The ring of the drawn outline: 1.44375 px either side of the egg's edge, in units of
        // the egg's 17.1875 px radius.
        constexpr const char* kOuter =
            "M2.6235 22.6875A19.3765 18.2586 0 0 1 41.3765 22.6875"
            "A19.3765 19.0039 0 0 1 2.6235 22.6875Z";
        constexpr const char* kInner =
            "M5.6265 22.6875A16.3735 15.4289 0 0 1 38.3735 22.6875"
            "A16.3735 16.0586 0 0 1 5.6265 22.6875Z";
        body = "<g opacity=\"0.85\"><path d=\"" + std::string(kOuter) + kInner + "\"" + paint +
               "/><path d=\"" + disc(15.46875, 23.375, 2.475) + disc(28.53125, 23.375, 2.475) +
               "\"" + paint + "/></g>";
    } else {
        const bool busy = state == 1;
        const double r = busy ? 3.1625 : 3.4375;
        const double lx = busy ? 17.53125 : 15.46875, rx = busy ? 30.59375 : 28.53125;
        const double ey = busy ? 19.9375 : 22.6875;
        const std::string blob =
            "<path d=\"" + std::string(kEgg) + disc(lx, ey, r) + disc(rx, ey, r) + "\"" + paint;
        if (state == 3) {
            // The round gap in the top right, and the dot inside it.
            body = "<defs><clipPath id=\"gap\"><path clip-rule=\"evenodd\" d=\"M0 0H44V44H0Z" +
                   disc(35.75, 8.25, 8.25) + "\"/></clipPath></defs>" + blob +
                   " clip-path=\"url(#gap)\"/><path d=\"" + disc(35.75, 8.25, 5.15625) + "\"" +
                   paint + "/>";
        } else {
            body = blob + "/>";
        }
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"44\" height=\"44\" "
           "viewBox=\"0 0 44 44\">" +
           body + "</svg>\n";
}

}  // namespace brisko
