/*
 * Draws the tray mark into a float canvas of straight-alpha RGBA pixels, then rounds it to 8-bit
 * bytes. `fill` paints black over the canvas wherever a coverage function, sampled at each pixel's
 * centre, is above zero, and `cut_disc` erases alpha inside a soft-edged disc. `draw_tray_icon`
 * picks the steps by state. Each drawn edge fades over about one pixel. The eyes and the top-right
 * gap are cut only after the blob is filled, so they stay transparent.
 */
#include "icons/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace brisko {
namespace {

constexpr int N = kTrayIconSize;

struct Canvas {
    float px[N * N][4] = {};

    // Source-over with straight alpha, colour black.
    template <typename Coverage>
    void fill(float alpha, Coverage coverage) {
        for (int y = 0; y < N; ++y) {
            for (int x = 0; x < N; ++x) {
                // Coverage is sampled at the pixel's centre, so pixel (0,0) is tested at (0.5,
                // 0.5).
                float c = coverage(x + 0.5f, y + 0.5f);
                if (c <= 0.0f) continue;
                float* p = px[y * N + x];
                float d = c * alpha;
                float a_old = p[3];
                // `a_new` is at least `d`, so it is above zero whenever the fill reaches the
                // pixel; the colour line keeps the old colour's share, scaled to the new alpha.
                float a_new = d + (1.0f - d) * a_old;
                for (int ch = 0; ch < 3; ++ch)
                    p[ch] = (d * 0.0f + (1.0f - d) * p[ch] * a_old) / a_new;
                p[3] = a_new;
            }
        }
    }

    void cut_disc(float cx, float cy, float r) {
        for (int y = 0; y < N; ++y) {
            for (int x = 0; x < N; ++x) {
                // The result is full inside r − 0.5 and zero beyond r + 0.5. For example, with r =
                // 3.4375, a pixel whose centre lies exactly on the circle gets c = 0.5, so its
                // alpha is halved.
                float c = clamp01(r - dist(x + 0.5f, y + 0.5f, cx, cy) + 0.5f);
                px[y * N + x][3] *= (1.0f - c);
            }
        }
    }

    static float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
    static float dist(float px, float py, float cx, float cy) {
        float dx = px - cx, dy = py - cy;
        return std::sqrt(dx * dx + dy * dy);
    }
};

constexpr float kCx = 22.0f, kCy = 22.6875f, kRx = 17.875f, kRy = 17.1875f;

float egg_dist(float px, float py) {
    // The upper half uses 0.98 × 17.1875 = 16.84375 and the lower half 1.02 × 17.1875 = 17.53125.
    // The result is 1 on the egg's edge, below 1 inside it and above 1 outside it.
    float ry = py <= kCy ? kRy * 0.98f : kRy * 1.02f;
    float dx = (px - kCx) / kRx;
    float dy = (py - kCy) / ry;
    return std::sqrt(dx * dx + dy * dy);
}

void blob(Canvas& c) {
    c.fill(1.0f, [](float px, float py) {
        // kRy × (egg_dist − 1) is roughly the distance from the edge in pixels. Coverage is
        // therefore 0.5 on the edge, 1 from half a pixel inside, and 0 from half a pixel outside.
        return Canvas::clamp01(0.5f - kRy * (egg_dist(px, py) - 1.0f));
    });
}

void eyes(Canvas& c, bool moved) {
    if (moved) {
        c.cut_disc(17.53125f, 19.9375f, 3.1625f);
        c.cut_disc(30.59375f, 19.9375f, 3.1625f);
    } else {
        c.cut_disc(15.46875f, 22.6875f, 3.4375f);
        c.cut_disc(28.53125f, 22.6875f, 3.4375f);
    }
}

void disc(Canvas& c, float cx, float cy, float r, float alpha) {
    c.fill(alpha, [=](float px, float py) {
        return Canvas::clamp01(r - Canvas::dist(px, py, cx, cy) + 0.5f);
    });
}

}  // namespace

std::vector<std::uint8_t> draw_tray_icon(std::uint8_t state) {
    auto canvas = std::make_unique<Canvas>();
    Canvas& c = *canvas;
    switch (state) {
        case 0:
            blob(c);
            eyes(c, false);
            break;
        case 1:
            blob(c);
            eyes(c, true);
            break;
        case 2: {
            // The largest single-precision value below 1.44375.
            const float width = std::nextafter(1.44375f, 0.0f);
            c.fill(0.85f, [=](float px, float py) {
                // This is a band around the egg's edge: fully covered where the distance from the
                // edge is at most width − 0.5, fading to nothing one pixel further out.
                return Canvas::clamp01(width - std::fabs(kRy * (egg_dist(px, py) - 1.0f)) + 0.5f);
            });
            disc(c, 15.46875f, 23.375f, 2.475f, 0.85f);
            disc(c, 28.53125f, 23.375f, 2.475f, 0.85f);
            break;
        }
        default:
            blob(c);
            eyes(c, false);
            // The hole of radius 8.25 is refilled only by the dot of radius 5.15625, which leaves
            // a transparent ring about 3.1 px wide around the dot.
            c.cut_disc(35.75f, 8.25f, 8.25f);
            disc(c, 35.75f, 8.25f, 5.15625f, 1.0f);
            break;
    }
    std::vector<std::uint8_t> out(N * N * 4);
    for (int i = 0; i < N * N; ++i) {
        for (int ch = 0; ch < 4; ++ch) {
            // Each channel is clamped to 0..1 and rounded, so 0.5 becomes 127.5 and then 128.
            float v = std::round(Canvas::clamp01(c.px[i][ch]) * 255.0f);
            out[i * 4 + ch] = static_cast<std::uint8_t>(std::min(v, 255.0f));
        }
    }
    return out;
}

}  // namespace brisko
