// The default pictures: splash frames, menu backgrounds, song covers and
// photos, painted with shapes, gradients and noise. They are planned for the
// panel's 16 greys: large calm areas sit on exact panel levels, detail uses
// the dense mid and light greys, and the firmware's texts (black on white
// 8x16 cells) always fall on white cards, so the white behind each letter
// blends in.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "canvas.h"
#include "default_set.h"

namespace kavio::media {

namespace {

using namespace paint;
using det::clamp01;
using det::kPi;
using det::kTwoPi;
using det::mix;
using det::smoothstep;

constexpr int W = kScreenWidth;
constexpr int H = kScreenHeight;

double ramp(double v, double v0, double t0, double v1, double t1)
{
    return mix(t0, t1, clamp01((v - v0) / (v1 - v0)));
}

// A point in a frame turned by `angle` around `origin`: local(p) gives the
// coordinates along and across the frame, world(u, v) goes back.
struct Frame {
    Vec origin;
    double c, s;
    Frame(Vec o, double angle) : origin(o), c(det::cos(angle)), s(det::sin(angle)) {}
    Vec local(Vec p) const
    {
        const Vec d = p - origin;
        return {d.x * c + d.y * s, -d.x * s + d.y * c};
    }
    Vec world(double u, double v) const { return {origin.x + u * c - v * s, origin.y + u * s + v * c}; }
};

// Ellipse turned by `angle`.
double ellipse_at(Vec p, Vec centre, double rx, double ry, double angle)
{
    return ellipse(Frame(centre, angle).local(p), {0, 0}, rx, ry);
}

// The white card on which a screen's texts are drawn: pure white, so the
// white cells behind the letters vanish, with a soft shadow and a hairline.
void text_card(Canvas& c, double x0, double y0, double x1, double y1, double shadow = 0.25)
{
    const Box box{int(x0) - 12, int(y0) - 12, int(x1) + 14, int(y1) + 16};
    c.shape(box, [=](double x, double y) { return rect({x, y}, x0 + 2, y0 + 4, x1 + 3, y1 + 5, 9); }, 0.0, shadow, 9);
    c.shape(box, [=](double x, double y) { return rect({x, y}, x0, y0, x1, y1, 7); }, 1.0);
    c.shape(box, [=](double x, double y) { return std::fabs(rect({x, y}, x0, y0, x1, y1, 7)) - 0.5; }, 0.55, 0.8);
}

// A card with a feathered edge that melts into the picture, for covers.
void mist_card(Canvas& c, double x0, double y0, double x1, double y1, double feather)
{
    const Box box{int(x0 - feather) - 2, int(y0 - feather) - 2, int(x1 + feather) + 2, int(y1 + feather) + 2};
    c.shape(box, [=](double x, double y) { return rect({x, y}, x0, y0, x1, y1, 10) - feather / 2; }, 1.0, 1.0,
            feather);
}

// Ridge line painted from its height profile: everything below h(x) gets
// tone(x, y). Four samples per pixel across keep steep flanks smooth.
template <class Height, class Tone>
void ridge(Canvas& c, Height h, Tone tone, int y_min = 0)
{
    std::vector<double> hs(W * 4);
    for (int i = 0; i < W * 4; ++i) hs[i] = h((i + 0.5) / 4);
    for (int y = std::max(0, y_min); y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double cover = 0;
            for (int k = 0; k < 4; ++k) cover += clamp01(y + 1 - hs[x * 4 + k]);
            cover /= 4;
            if (cover > 0) {
                double& t = c.at(x, y);
                t += (tone(x + 0.5, y + 0.5) - t) * cover;
            }
        }
}

// Eighth note (or a beamed pair when `pair` is set) with its head centre at
// p, stem up, turned by `angle`.
void eighth_note(Canvas& c, Vec p, double size, double angle, double tone, bool pair = false)
{
    const Frame f(p, angle);
    const double gap = pair ? 1.9 * size : 0;
    const Box box = around(p, 4 * size, 4 * size, 4);
    c.shape(box, [=](double x, double y) {
        const Vec q = f.local({x, y});
        double d = ellipse(Frame({0, 0}, -0.45).local(q), {0, 0}, 0.62 * size, 0.44 * size);
        d = std::min(d, rect(q, 0.44 * size, -3.1 * size, 0.6 * size, 0));
        if (pair) {
            const Vec q2{q.x - gap, q.y + 0.3 * size};
            d = std::min(d, ellipse(Frame({0, 0}, -0.45).local(q2), {0, 0}, 0.62 * size, 0.44 * size));
            d = std::min(d, rect(q2, 0.44 * size, -3.1 * size, 0.6 * size, 0));
            // beam across the stem tops, following the slant of the heads
            d = std::min(d, segment(q, {0.52 * size, -2.95 * size}, {gap + 0.52 * size, -2.65 * size}, 0.3 * size));
        } else {
            // flag
            d = std::min(d, segment(q, {0.55 * size, -3.0 * size}, {1.35 * size, -1.9 * size}, 0.22 * size));
        }
        return d;
    }, tone);
}

// ---- Splash -----------------------------------------------------------------

// Strokes of the wordmark, letter by letter, as capsules (and one ring).
struct Stroke {
    Vec a, b;
};
struct Letter {
    std::vector<Stroke> strokes;
    bool ring = false;
    Vec centre{};
};

std::vector<Letter> wordmark()
{
    const double top = 62, bot = 126, mid = (top + bot) / 2, r = 6;
    double x = 27;
    std::vector<Letter> l(5);
    l[0].strokes = {{{x + r, top + r}, {x + r, bot - r}},
                    {{x + r + 4, mid + 2}, {x + 44, top + r}},
                    {{x + 20, mid - 4}, {x + 44, bot - r}}};
    x += 46 + 12;
    l[1].strokes = {{{x + 26, top + r}, {x + r, bot - r}},
                    {{x + 26, top + r}, {x + 46, bot - r}},
                    {{x + 15, mid + 12}, {x + 37, mid + 12}}};
    x += 52 + 12;
    l[2].strokes = {{{x + r, top + r}, {x + 26, bot - r}}, {{x + 26, bot - r}, {x + 46, top + r}}};
    x += 52 + 12;
    l[3].strokes = {{{x + r, top + r}, {x + r, bot - r}}};
    x += 12 + 12;
    l[4].ring = true;
    l[4].centre = {x + 28, mid};
    return l;
}

double letter_sdf(const Letter& l, Vec p)
{
    if (l.ring) return std::fabs(ellipse(p, l.centre, 22, 26)) - 6;
    double d = 1e9;
    for (const Stroke& s : l.strokes) d = std::min(d, segment(p, s.a, s.b, 6));
    return d;
}

Picture splash(int frame)
{
    Canvas c;
    // Mid-grey glow: the panel's greys are densest here, so it stays smooth.
    c.fill(kFull, [](double x, double y) {
        const double d = length(Vec{(x - 160) / 1.3, y - 100}) / 190;
        return mix(0.80, 0.52, clamp01(d));
    });
    // Sound rings spreading from behind the word, one more per frame.
    for (int k = 0; k < 2 + frame; ++k) {
        const double r = 70 + 28 * k;
        c.shape(kFull, [=](double x, double y) { return std::fabs(length(Vec{(x - 160) / 1.25, y - 96}) - r) - 1.2; },
                0.9, 0.35 - 0.04 * k, 1.5);
    }
    const auto letters = wordmark();
    const Box word{15, 45, 305, 145};
    // Letters yet to come, as faint outlines.
    for (int i = frame; i < 5; ++i)
        c.shape(word, [&](double x, double y) { return std::fabs(letter_sdf(letters[i], {x, y})) - 0.7; },
                level_tone(11), 0.8);
    // Letters already there: shadow, then white.
    for (int i = 0; i < frame; ++i) {
        c.shape(word, [&](double x, double y) { return letter_sdf(letters[i], {x - 3, y - 4}); }, 0.0, 0.45, 5);
        c.shape(word, [&](double x, double y) { return letter_sdf(letters[i], {x, y}); }, 1.0);
    }
    if (frame == 5) {
        // The O turns into a play button.
        const Vec o = letters[4].centre;
        c.shape(around(o, 14, 14), [=](double x, double y) {
            return polygon({x, y}, {{o.x - 7, o.y - 11}, {o.x - 7, o.y + 11}, {o.x + 11, o.y}}) - 1.5;
        }, 1.0);
    }
    // Progress bar: 20% more per frame.
    const double x0 = 60, x1 = 260, y0 = 188, y1 = 200;
    c.shape({50, 178, 270, 210}, [=](double x, double y) { return rect({x, y}, x0 - 3, y0 - 3, x1 + 3, y1 + 3, 9); },
            0.0);
    const double fill = x0 + (x1 - x0) * frame / 5.0;
    c.shape({50, 178, 270, 210}, [=](double x, double y) { return rect({x, y}, x0, y0, fill, y1, 6); },
            [=](double, double y) { return ramp(y, y0, 1.0, y1, level_tone(11)); });
    return c.render(true);
}

// ---- Menu backgrounds -------------------------------------------------------

// Main menu and About: a calm valley at sunrise, a tall tree at the left.
Picture pinia()
{
    Canvas c;
    const Vec sun{268, 140};
    c.fill(kFull, [=](double x, double y) {
        const double glow = 1 - clamp01(length(Vec{(x - sun.x) / 1.8, y - sun.y}) / 140);
        return ramp(y, 0, level_tone(11), 160, level_tone(13)) + 0.035 * glow;
    });
    c.shape(around(sun, 30, 30), [=](double x, double y) { return circle({x, y}, sun, 13); }, 1.0, 0.5, 16);
    c.shape(around(sun, 30, 30), [=](double x, double y) { return circle({x, y}, sun, 11); }, 1.0, 1.0, 1.5);

    auto hill = [](double base, double amp, double freq, uint32_t seed) {
        return [=](double x) { return base - amp * det::fbm(x * freq, 0.5, 4, seed); };
    };
    const auto far = hill(178, 36, 0.011, 3), mid = hill(196, 30, 0.015, 5), near = hill(222, 24, 0.02, 9);
    ridge(c, far, [=](double x, double y) {
        const double lit = 0.05 * (1 - clamp01(length(Vec{x - sun.x, y - sun.y}) / 90));
        return ramp(y, 140, level_tone(11), 200, level_tone(12)) + lit;
    });
    ridge(c, mid, [](double x, double y) {
        return ramp(y, 165, level_tone(8), 225, level_tone(9)) + 0.03 * (det::fbm(x * 0.05, y * 0.1, 3, 6) - 0.5);
    });
    // A row of small round trees along the middle slope, the sun behind them.
    det::Rng rng(71);
    for (int i = 0; i < 15; ++i) {
        const double x = 96 + i * 14 + rng.range(-4, 4);
        const double base = mid(x) + 3;
        const double r = rng.range(3.5, 6);
        c.shape(
            around({x, base - r}, r + 2, r + 6),
            [=](double px, double py) {
                return std::min(circle({px, py}, {x, base - r - 3}, r),
                                rect({px, py}, x - 0.7, base - r, x + 0.7, base + 2));
            },
            level_tone(5));
    }
    ridge(c, near, [](double x, double y) {
        return ramp(y, 195, level_tone(5), 240, level_tone(3)) + 0.04 * (det::fbm(x * 0.08, y * 0.2, 3, 2) - 0.5);
    });
    // Grass along the bottom edge.
    for (int i = 0; i < 90; ++i) {
        const double x = rng.range(60, W), h = rng.range(4, 10), lean = rng.range(-3, 3);
        c.shape(around({x, 236}, 5, 11), [=](double px, double py) {
            return segment({px, py}, {x, 241}, {x + lean, 240 - h}, 0.5);
        }, level_tone(1));
    }
    // The tall tree in the left margin: black trunk, dark leafy crown lit
    // from the sunny side.
    c.shape({0, 90, 70, H}, [](double x, double y) {
        const double bend = 3 * det::sin(y * 0.03);
        const double w = 3.5 + 2.5 * smoothstep(200, 240, y);
        return std::max(std::fabs(x - 31 - bend) - w, 120 - y);
    }, 0.0);
    const Vec blobs[] = {{31, 112}, {14, 132}, {50, 130}, {31, 142}, {18, 100}, {46, 100}, {31, 84}};
    const double radii[] = {24, 17, 17, 18, 14, 14, 13};
    c.shape({0, 55, 80, 170}, [&](double x, double y) {
        double d = 1e9;
        for (int i = 0; i < 7; ++i) d = std::min(d, circle({x, y}, blobs[i], radii[i]));
        return d + 4 * (det::noise(x * 0.3, y * 0.3, 8) - 0.5);
    }, [](double x, double y) {
        const double leaves = det::fbm(x * 0.15, y * 0.15, 3, 4);
        const double lit = clamp01((x - 10) / 60) * clamp01((150 - y) / 80);
        const double under = 1 - 0.7 * smoothstep(120, 155, y);
        return level_tone(1) + (0.18 * smoothstep(0.45, 0.7, leaves) * (0.4 + lit) + 0.06 * lit) * under;
    });
    // Birds far over the valley.
    for (Vec b : {Vec{22, 36}, Vec{38, 44}, Vec{52, 32}}) {
        c.shape(around(b, 8, 5), [=](double x, double y) {
            return std::min(segment({x, y}, b, {b.x - 5, b.y - 3}, 0.6), segment({x, y}, b, {b.x + 5, b.y - 3}, 0.6));
        }, level_tone(3));
    }
    text_card(c, 68, 22, 314, 116);
    return c.render();
}

// Music menu: a keyboard in the left margin, notes at the right, a level
// meter and a wave along the bottom.
Picture music()
{
    Canvas c;
    c.fill(kFull, [](double x, double y) {
        return ramp(y, 0, level_tone(14), 240, level_tone(11)) - 0.03 * clamp01((x - 200) / 120);
    });

    // Keyboard, standing on its side: white keys are bars, black keys sit on
    // the left part of the boundaries that have them.
    const double kw = 15;
    c.shape({0, 14, 60, H}, [](double x, double y) { return rect({x, y}, -4, 16, 55, 260, 2); }, level_tone(8));
    for (int k = 0; k < 16; ++k) {
        const double y0 = 16 + k * kw;
        c.shape({0, int(y0) - 1, 60, int(y0 + kw) + 2}, [=](double x, double y) {
            return rect({x, y}, -4, y0 + 0.6, 53.5, y0 + kw - 0.6, 1.5);
        }, [=](double x, double) { return x > 46 ? level_tone(13) : 1.0; });
    }
    const bool black_after[7] = {true, true, false, true, true, true, false};
    for (int k = 0; k < 16; ++k) {
        if (!black_after[k % 7]) continue;
        const double yb = 16 + (k + 1) * kw;
        c.shape({0, int(yb) - 8, 40, int(yb) + 8}, [=](double x, double y) {
            return rect({x, y}, -4, yb - 5, 33, yb + 5, 1.5);
        }, 0.0);
        c.shape({0, int(yb) - 8, 40, int(yb) + 8}, [=](double x, double y) {
            return rect({x, y}, 2, yb - 4, 28, yb - 2);
        }, level_tone(3));
    }

    // Level meter: columns of blocks, tallest in the middle, lighter higher up.
    for (int b = 0; b < 18; ++b) {
        const double x0 = 70 + b * 14;
        const double level = 0.35 + 0.45 * det::sin(b * 0.55 + 0.4) * det::sin(b * 0.55 + 0.4) +
                             0.2 * det::hash2(b, 0, 5);
        const int blocks = 1 + int(level * 6);
        for (int k = 0; k < blocks; ++k) {
            const double y1 = 226 - k * 7;
            c.shape({int(x0) - 1, int(y1) - 7, int(x0) + 12, int(y1) + 1}, [=](double x, double y) {
                return rect({x, y}, x0, y1 - 5, x0 + 10, y1, 1);
            }, level_tone(1 + 2 * k));
        }
    }
    // A sine wave riding over the meter.
    c.shape({60, 150, W, 215}, [](double x, double y) {
        const double w = 184 - 14 * det::sin((x - 60) * 0.045) * (0.6 + 0.4 * det::sin(x * 0.011));
        return std::fabs(y - w) - 1.2;
    }, 0.0);

    // Notes at the right, rising and fading.
    eighth_note(c, {262, 144}, 10, 0.0, 0.0, true);
    eighth_note(c, {292, 78}, 8, 0.2, level_tone(3));
    eighth_note(c, {258, 42}, 6, -0.2, level_tone(7));
    text_card(c, 70, 22, 238, 156);
    return c.render();
}

// Photos menu: a film strip across the bottom, prints at the left, a camera
// at the right.
Picture pics()
{
    Canvas c;
    c.fill(kFull, [](double x, double y) {
        return ramp(y, 0, level_tone(14), 240, level_tone(11)) - 0.04 * clamp01(length(Vec{x - 160, y - 90}) / 250);
    });

    // A little landscape for the frames and prints: sky, hill, sun.
    auto scene = [](double u, double v, double w, double h, int variant) {
        const double fx = u / w, fy = v / h;
        const double hill = 0.62 + 0.12 * det::sin(fx * 5 + variant) - 0.08 * det::sin(fx * 11 + 2 * variant);
        if (fy > hill) return ramp(fy, hill, level_tone(4), 1, level_tone(1));
        const double sun = length(Vec{fx - 0.25 - 0.15 * variant, fy - 0.3}) < 0.12 ? 1.0 : 0.0;
        return std::max(sun, ramp(fy, 0, level_tone(8), hill, level_tone(12)));
    };

    // Film strip, slightly turned.
    const Frame strip({-10, 205}, -0.13);
    c.shape({0, 140, W, H}, [&](double x, double y) {
        const Vec q = strip.local({x, y});
        return std::fabs(q.y) - 25;
    }, 0.0);
    c.shape({0, 140, W, H}, [&](double x, double y) {
        const Vec q = strip.local({x, y});
        const double u = q.x - 12 * std::floor(q.x / 12) - 6;
        return std::min(rect({u, q.y}, -2.5, -22, 2.5, -17, 1), rect({u, q.y}, -2.5, 17, 2.5, 22, 1));
    }, 0.92);
    for (int f = 0; f < 6; ++f) {
        const double u0 = 8 + f * 60;
        c.shape({0, 140, W, H}, [&](double x, double y) {
            const Vec q = strip.local({x, y});
            return rect(q, u0, -13, u0 + 52, 13, 1.5);
        }, [&](double x, double y) {
            const Vec q = strip.local({x, y});
            return scene(q.x - u0, q.y + 13, 52, 26, f % 3);
        });
    }

    // Two prints in the left margin, one over the other.
    const double angles[2] = {-0.2, 0.12};
    const Vec centres[2] = {{30, 70}, {34, 120}};
    for (int p = 0; p < 2; ++p) {
        const Frame fr(centres[p], angles[p]);
        const Box box = around(centres[p], 40, 40);
        c.shape(
            box,
            [&](double x, double y) {
                return rect(fr.local({x - 2, y - 3}), -24, -24, 24, 24, 2);
            },
            0.0, 0.3, 5);
        c.shape(box, [&](double x, double y) { return rect(fr.local({x, y}), -24, -24, 24, 24, 1); }, 0.99);
        c.shape(box, [&](double x, double y) { return rect(fr.local({x, y}), -20, -20, 20, 14, 0); },
                [&](double x, double y) {
                    const Vec q = fr.local({x, y});
                    return scene(q.x + 20, q.y + 20, 40, 34, p + 1);
                });
    }

    // Camera.
    const Vec cam{279, 74};
    c.shape({238, 30, W, 110}, [=](double x, double y) {
        return std::min(rect({x, y}, 244, 50, 316, 100, 6), rect({x, y}, 262, 40, 294, 54, 4));
    }, [](double, double y) { return y < 58 ? level_tone(3) : level_tone(1); });
    c.shape({238, 30, W, 110}, [](double x, double y) { return rect({x, y}, 244, 62, 316, 88); }, 0.0);
    c.shape({238, 30, W, 110}, [](double x, double y) { return rect({x, y}, 298, 44, 310, 50, 1.5); }, level_tone(12));
    c.shape({238, 30, W, 60}, [](double x, double y) { return rect({x, y}, 248, 45, 258, 50, 1); }, 0.0);
    c.shape(around(cam, 24, 24), [=](double x, double y) { return circle({x, y}, cam, 21); }, level_tone(9));
    c.shape(around(cam, 24, 24), [=](double x, double y) { return circle({x, y}, cam, 18); }, level_tone(4));
    c.shape(around(cam, 24, 24), [=](double x, double y) { return circle({x, y}, cam, 15); }, 0.0);
    c.shape(around(cam, 24, 24), [=](double x, double y) { return circle({x, y}, cam, 10); }, [=](double x, double y) {
        return level_tone(1) + 0.25 * clamp01(1 - length(Vec{x - cam.x + 4, y - cam.y + 4}) / 11);
    });
    c.shape(around(cam, 24, 24), [=](double x, double y) { return circle({x, y}, {cam.x - 4, cam.y - 4}, 2.5); }, 1.0);

    text_card(c, 70, 22, 234, 116);
    return c.render();
}

// ---- Covers -----------------------------------------------------------------

// Harbour Morning: sun in the haze over still water, boats, a jetty.
Picture cover_harbour()
{
    Canvas c;
    const double horizon = 150;
    const Vec sun{70, 104};
    c.fill({0, 0, W, int(horizon) + 1}, [=](double x, double y) {
        const double glow = 1 - clamp01(length(Vec{(x - sun.x) / 1.6, y - sun.y}) / 150);
        return ramp(y, 0, level_tone(13), horizon, level_tone(10)) + 0.06 * glow * glow;
    });
    c.shape(around(sun, 40, 40), [=](double x, double y) { return circle({x, y}, sun, 14); }, 1.0, 0.6, 20);
    c.shape(around(sun, 20, 20), [=](double x, double y) { return circle({x, y}, sun, 12); }, 1.0, 1.0, 2);
    // Far shore with a crane and roofs, pale in the haze.
    ridge(c, [=](double x) {
        double h = horizon - 6 - 5 * det::fbm(x * 0.02, 1, 3, 12);
        if (x > 150 && x < 320) h -= 6 * det::smoothstep(150, 190, x) * (1 - det::smoothstep(280, 320, x));
        if (x - 23 * std::floor(x / 23) < 14 && x > 160) h -= 4;
        return h;
    }, [](double, double) { return level_tone(9); }, 110);
    c.shape({230, 100, 290, 152}, [](double x, double y) {
        return std::min({segment({x, y}, {250, 146}, {250, 112}, 1.2), segment({x, y}, {240, 114}, {284, 114}, 1.0),
                         segment({x, y}, {278, 114}, {278, 126}, 0.5)});
    }, level_tone(7));
    // Water: brighter near the horizon, with ripples that are long and thin
    // far off and broad close by (noise laid out on the water plane), and the
    // sun's broken reflection.
    c.fill({0, int(horizon), W, H}, [=](double x, double y) {
        const double d = (y - horizon) / (H - horizon);
        const double z = 30 / (y - horizon + 3);  // distance along the water
        const double wx = (x - 160) * z * 0.02, wz = z * 4;
        const double ripple = det::fbm(wx * 1.5, wz * 2.5, 4, 3) - 0.5;
        double t = mix(level_tone(12), level_tone(6), d) + 0.3 * ripple * (0.3 + d);
        const double column = det::exp(-((x - sun.x) * (x - sun.x)) / (200 + 2500 * d));
        t += column * 0.3 * smoothstep(0.52, 0.72, det::fbm(wx * 3, wz * 5, 3, 5));
        return t;
    });
    // Boats.
    auto sailboat = [&](Vec p, double s, double tone, double sail) {
        const Box box = around({p.x, p.y - 30 * s}, 40 * s, 45 * s);
        c.shape(
            box,
            [=](double x, double y) {
                return polygon({x, y}, {{p.x - 22 * s, p.y - 6 * s},
                                        {p.x + 24 * s, p.y - 6 * s},
                                        {p.x + 16 * s, p.y + 2 * s},
                                        {p.x - 16 * s, p.y + 2 * s}});
            },
            tone);
        c.shape(
            box,
            [=](double x, double y) {
                return segment({x, y}, {p.x, p.y - 6 * s}, {p.x, p.y - 62 * s}, 0.9 * s);
            },
            tone);
        c.shape(
            box,
            [=](double x, double y) {
                return polygon(
                    {x, y}, {{p.x + 2 * s, p.y - 60 * s}, {p.x + 2 * s, p.y - 10 * s}, {p.x + 26 * s, p.y - 10 * s}});
            },
            sail);
        c.shape(
            box,
            [=](double x, double y) {
                return polygon(
                    {x, y}, {{p.x - 2 * s, p.y - 52 * s}, {p.x - 2 * s, p.y - 10 * s}, {p.x - 18 * s, p.y - 10 * s}});
            },
            sail - 0.08);
        // reflection, wavering
        c.shape({box.x0, int(p.y), box.x1, int(p.y + 40 * s)}, [=](double x, double y) {
            const double wob = 1.5 * s * det::sin(y * 1.3);
            return rect({x + wob, y}, p.x - 14 * s, p.y + 2 * s, p.x + 14 * s, p.y + 30 * s, 4 * s);
        }, tone, 0.25, 3);
    };
    sailboat({212, 196}, 1.0, 0.0, 1.0);
    sailboat({292, 168}, 0.55, level_tone(4), level_tone(14));
    sailboat({150, 160}, 0.35, level_tone(7), level_tone(14));
    // Jetty on the left with its posts and a moored rowing boat.
    c.shape({0, 160, 120, H}, [](double x, double y) {
        double d = polygon({x, y}, {{-5, 176}, {96, 188}, {96, 193}, {-5, 184}});
        for (double px : {8.0, 34.0, 60.0, 86.0}) d = std::min(d, rect({x, y}, px, 180 + px * 0.12, px + 5, 240, 1));
        return d;
    }, 0.0);
    c.shape({0, 170, 100, 190}, [](double x, double y) {
        return polygon({x, y}, {{-5, 175.5}, {96, 187.5}, {96, 189}, {-5, 177.5}});
    }, level_tone(5));
    c.shape({20, 200, 120, 235}, [](double x, double y) {
        return polygon({x, y}, {{36, 212}, {104, 212}, {96, 222}, {46, 222}});
    }, 0.0);
    c.shape({20, 200, 120, 235}, [](double x, double y) {
        return polygon({x, y}, {{40, 212}, {100, 212}, {98, 214.5}, {42, 214.5}});
    }, level_tone(4));
    c.shape(
        {20, 220, 120, 240},
        [](double x, double y) {
            return rect({x + 1.5 * det::sin(y), y}, 44, 223, 98, 236, 5);
        },
        0.0, 0.25, 3);
    // Gulls over the sun.
    for (Vec b : {Vec{34, 50}, Vec{56, 38}, Vec{96, 62}}) {
        c.shape(around(b, 9, 6), [=](double x, double y) {
            return std::min(segment({x, y}, b, {b.x - 6, b.y - 3}, 0.7), segment({x, y}, b, {b.x + 6, b.y - 3}, 0.7));
        }, 0.4);
    }
    mist_card(c, 106, 4, 292, 132, 10);
    return c.render();
}

// Copper Kettle Jig: a shiny kettle on a checked cloth, its steam curling up,
// notes dancing off to the right.
Picture cover_kettle()
{
    Canvas c;
    c.fill(kFull, [](double x, double y) {
        // striped wallpaper, faint
        return ramp(y, 0, 0.95, 200, 0.86) + 0.025 * (det::sin(x * 0.5) > 0.6 ? 1 : 0);
    });
    // Table with a checked cloth, in perspective towards the back edge.
    c.fill({0, 200, W, H}, [](double x, double y) {
        const double depth = (y - 196) / 44;
        const double u = (x - 160) / (0.6 + 0.4 * depth) / 18, v = (y - 196) / 8;
        const bool a = int(std::floor(u)) % 2 == 0, b = int(std::floor(v)) % 2 == 0;
        return (a == b ? 0.9 : 0.68) - 0.1 * depth + 0.1 * (a && b ? 0.0 : 0.0);
    });
    c.shape({0, 196, W, 206}, [](double, double y) { return std::fabs(y - 200) - 1; }, 0.55, 0.6);

    const Vec k{84, 166};
    // shadow on the cloth
    c.shape(
        {20, 190, 190, 225},
        [=](double x, double y) {
            return ellipse({x, y}, {k.x + 10, 210}, 66, 9);
        },
        0.0, 0.35, 8);
    // Spout (behind the body), pointing up-left.
    c.shape({0, 100, 80, 200}, [=](double x, double y) {
        return polygon({x, y}, {{40, 188}, {48, 160}, {18, 122}, {10, 118}, {6, 124}, {28, 168}});
    }, [](double x, double y) { return level_tone(1) + 0.4 * clamp01(1 - std::fabs(x - 0.55 * y + 62) / 18); });
    // Handle arcing over the top.
    c.shape({30, 60, 170, 140}, [=](double x, double y) {
        const double d = std::fabs(ellipse({x, y}, {k.x, 128}, 34, 48)) - 4;
        return y > 124 ? 1e9 : d;
    }, 0.0);
    // Body: a squat sphere with a flat base, shaded as polished copper.
    c.shape(around(k, 64, 54), [=](double x, double y) {
        return std::max(ellipse({x, y}, k, 60, 48), y - 206);
    }, [=](double x, double y) {
        const double nx = (x - k.x) / 60, ny = (y - k.y) / 48;
        const double nz = std::sqrt(clamp01(1 - nx * nx - ny * ny));
        const double light = clamp01(-0.55 * nx - 0.6 * ny + 0.58 * nz);
        double shine = light * light;  // light^18
        shine *= shine;
        shine *= shine;
        shine *= shine * light * light;
        const double band = 0.1 * det::exp(-((ny + 0.05) * (ny + 0.05)) / 0.01);
        const double shade = clamp01(0.5 * light + 0.6 * shine + band + 0.08 * (1 - std::fabs(nx)) - 0.08);
        return mix(level_tone(1), 1.0, shade);
    });
    // Lid and knob.
    c.shape(around({k.x, 122}, 34, 12), [=](double x, double y) { return ellipse({x, y}, {k.x, 122}, 30, 8); },
            [=](double x, double) { return level_tone(2) + 0.4 * clamp01(1 - std::fabs(x - k.x + 10) / 20); });
    c.shape(
        around({k.x, 110}, 10, 10),
        [=](double x, double y) {
            return circle({x, y}, {k.x, 110}, 6.5);
        },
        [=](double x, double y) {
            return level_tone(1) + 0.5 * clamp01(1 - length(Vec{x - k.x + 2, y - 108}) / 5);
        });
    // Steam from the spout: soft wisps curling upward.
    for (int w = 0; w < 3; ++w) {
        c.shape({0, 0, 90, 125}, [=](double x, double y) {
            const double t = (120 - y) / 110;
            const double cx = 10 + w * 7 + 12 * det::sin(t * 5.5 + w * 1.7) * t + 14 * t;
            return std::fabs(x - cx) - (2.5 + 4 * t) + (y > 120 - w * 6 ? 100 : 0);
        }, 1.0, 0.6 - 0.12 * w, 5);
    }
    // Notes dancing off to the right, on a little arc of motion marks.
    eighth_note(c, {186, 178}, 9, -0.35, 0.0, true);
    eighth_note(c, {246, 160}, 8, 0.3, level_tone(1));
    eighth_note(c, {280, 194}, 9, -0.15, 0.0, true);
    eighth_note(c, {228, 214}, 6, 0.5, level_tone(3));
    for (double a : {0.0, 1.0, 2.0}) {
        c.shape({160, 130, 320, 240}, [=](double x, double y) {
            const double r = length(Vec{x - 230, y - 240});
            return std::fabs(r - 80 - 9 * a) - 0.8 + (x < 180 + 25 * a || x > 212 + 25 * a ? 100 : 0);
        }, level_tone(5));
    }
    // Sparkles on the copper.
    for (Vec s : {Vec{58, 140}, Vec{116, 152}}) {
        c.shape(
            around(s, 8, 8),
            [=](double x, double y) {
                return std::min(segment({x, y}, {s.x - 6, s.y}, {s.x + 6, s.y}, 0.6),
                                segment({x, y}, {s.x, s.y - 6}, {s.x, s.y + 6}, 0.6));
            },
            1.0);
    }
    text_card(c, 116, 12, 282, 124, 0.2);
    return c.render();
}

// Rain on the roof: low clouds, roofs and chimneys, streaks of rain.
Picture cover_rain()
{
    Canvas c;
    c.fill(kFull, [](double x, double y) {
        const double cloud = det::fbm(x * 0.012, y * 0.03, 5, 21);
        const double heavy = clamp01(1.1 - x / 260) * clamp01(1.2 - y / 160);
        const double base = ramp(y, 0, level_tone(9), 150, level_tone(12)) + 0.06 * (1 - heavy);
        return mix(base, level_tone(2) + 0.15 * cloud, heavy * smoothstep(0.35, 0.75, cloud));
    });
    // Houses: walls with windows, pitched roofs with rows of tiles.
    struct House {
        double x0, x1, eave, ridge_y, wall;
    };
    const House houses[] = {{-10, 70, 174, 138, level_tone(6)}, {64, 150, 182, 146, level_tone(8)},
                            {140, 230, 170, 132, level_tone(5)}, {222, 330, 178, 144, level_tone(7)}};
    for (const House& h : houses) {
        const double mid = (h.x0 + h.x1) / 2;
        c.shape({int(h.x0), int(h.eave) - 2, int(h.x1) + 1, H}, [=](double x, double y) {
            return rect({x, y}, h.x0 + 4, h.eave, h.x1 - 4, 260);
        }, h.wall);
        det::Rng rng(uint64_t(h.x0 + 100));
        for (double wx = h.x0 + 12; wx + 12 < h.x1 - 6; wx += 22) {
            const bool lit = rng.uniform() < 0.5;
            c.shape({int(wx) - 1, int(h.eave) + 8, int(wx) + 14, int(h.eave) + 30}, [=](double x, double y) {
                return rect({x, y}, wx, h.eave + 10, wx + 12, h.eave + 27, 1);
            }, lit ? 1.0 : level_tone(1));
            c.shape({int(wx) - 1, int(h.eave) + 8, int(wx) + 14, int(h.eave) + 30}, [=](double x, double y) {
                return std::min(std::fabs(x - wx - 6) - 0.6, std::fabs(y - h.eave - 18.5) - 0.6) +
                       (rect({x, y}, wx, h.eave + 10, wx + 12, h.eave + 27) > 0 ? 100 : 0);
            }, level_tone(3));
        }
        // chimney
        c.shape({int(mid) + 8, int(h.ridge_y) - 20, int(mid) + 24, int(h.eave)}, [=](double x, double y) {
            return rect({x, y}, mid + 10, h.ridge_y - 16, mid + 20, h.eave - 8);
        }, level_tone(1));
        c.shape({int(h.x0) - 4, int(h.ridge_y) - 2, int(h.x1) + 5, int(h.eave) + 4}, [=](double x, double y) {
            return polygon({x, y}, {{h.x0 - 2, h.eave + 2}, {mid, h.ridge_y}, {h.x1 + 2, h.eave + 2}});
        }, [=](double x, double y) {
            const double row = (y - h.ridge_y) / 5;
            const double fr = row - std::floor(row);
            const double off = std::floor(row) * 4;
            const double col = (x + off) / 8 - std::floor((x + off) / 8);
            const double edge = fr > 0.78 || col < 0.1 ? -0.08 : 0;
            return level_tone(4) + 0.07 * (x < mid ? 1 : -0.5) + edge - 0.05 * (y - h.ridge_y) / (h.eave - h.ridge_y);
        });
    }
    // Rain streaks, light on the dark and dark on the light, and splashes
    // along the roofs; none cross the text card.
    det::Rng rng(99);
    for (int i = 0; i < 420; ++i) {
        const Vec a{rng.range(-20, W), rng.range(-10, H)};
        const double len = rng.range(8, 16);
        const Vec b{a.x + 0.28 * len, a.y + len};
        const double t = rng.uniform() < 0.6 ? 0.98 : 0.35;
        c.shape(bounds({a, b}, 2), [=](double x, double y) { return segment({x, y}, a, b, 0.35); }, t, 0.55);
    }
    for (const House& h : houses) {
        const double mid = (h.x0 + h.x1) / 2;
        for (int s = 0; s < 6; ++s) {
            const double u = rng.uniform();
            const double sx = u < 0.5 ? mix(h.x0, mid, u * 2) : mix(mid, h.x1, u * 2 - 1);
            const double sy = u < 0.5 ? mix(h.eave, h.ridge_y, u * 2) : mix(h.ridge_y, h.eave, u * 2 - 1);
            c.shape(around({sx, sy - 2}, 5, 4), [=](double x, double y) {
                return std::fabs(ellipse({x, y}, {sx, sy}, 4, 2.5)) - 0.5 + (y > sy ? 100 : 0);
            }, 0.98);
        }
    }
    mist_card(c, 104, 2, 294, 130, 12);
    return c.render();
}

// ---- Photos -----------------------------------------------------------------

// Mountains at dusk over a still lake.
Picture photo_mountains()
{
    Canvas c;
    const double lake = 196;
    det::Rng rng(5);
    c.fill({0, 0, W, int(lake)}, [](double x, double y) {
        const double glow = det::exp(-((x - 210) * (x - 210)) / 12000) * smoothstep(30, 170, y);
        return ramp(y, 0, level_tone(2), 165, level_tone(13)) + 0.12 * glow;
    });
    for (int i = 0; i < 40; ++i) {
        const double sx = rng.range(0, W), sy = rng.range(0, 55);
        c.shape(around({sx, sy}, 2, 2), [=](double x, double y) { return circle({x, y}, {sx, sy}, 0.5); }, 1.0,
                rng.range(0.6, 1.0));
    }
    // Thin clouds lit from below by the afterglow.
    c.fill({0, 70, W, 150}, [&](double x, double y) {
        const double band = det::exp(-((y - 104) * (y - 104)) / 50) *
                            smoothstep(0.5, 0.72, det::fbm(x * 0.012, y * 0.12, 4, 8));
        return mix(c.at(int(x), int(y)), 1.0, band * 0.8);
    });
    // Ridges, far to near: paler with distance, mist gathering low in each
    // valley, rock texture embossed by a little noise.
    struct Layer {
        double base, amp, freq, tone, haze, tex;
        uint32_t seed;
    };
    const Layer layers[] = {{150, 80, 0.007, level_tone(8), level_tone(12), 0.05, 31},
                            {170, 56, 0.011, level_tone(5), level_tone(10), 0.06, 37},
                            {186, 40, 0.016, level_tone(2), level_tone(7), 0.07, 41},
                            {198, 20, 0.028, level_tone(1), level_tone(3), 0.04, 43}};
    for (const Layer& L : layers) {
        auto h = [=](double x) {
            double sum = 0, amp = 0.6, f = L.freq;
            for (int o = 0; o < 5; ++o) {
                const double r = 1 - std::fabs(2 * det::noise(x * f, 0.3 + o, L.seed + o) - 1);
                sum += amp * r * r;
                amp *= 0.45;
                f *= 2.1;
            }
            return L.base - L.amp * sum;
        };
        ridge(c, h, [=](double x, double y) {
            const double f = 0.06;
            const double n1 = det::fbm(x * f, y * f * 1.6, 4, L.seed + 7);
            const double n2 = det::fbm((x + 1.5) * f, (y + 1.5) * f * 1.6, 4, L.seed + 7);
            const double emboss = (n1 - n2) * 6;
            const double mist = smoothstep(L.base - L.amp * 0.5, L.base + 6, y);
            const double snow = L.seed == 31 ? 0.08 * smoothstep(L.base - 50, L.base - 75, y) : 0.0;
            return mix(L.tone, L.haze, mist) + L.tex * emboss + snow;
        });
    }
    // Pines on the near shore at the right.
    for (int i = 0; i < 11; ++i) {
        const double px = 232 + i * 9 + rng.range(-3, 3), base = 201, ht = rng.range(26, 54);
        c.shape(around({px, base - ht / 2}, 10, ht / 2 + 3), [=](double x, double y) {
            const double f = (y - (base - ht)) / ht;
            if (f < 0) return circle({x, y}, {px, base - ht}, 0.5);
            const double wv = 1.0 + 7 * f * (0.75 + 0.25 * det::sin(y * 1.3 + i));
            return std::fabs(x - px) - wv;
        }, 0.0);
    }
    // The shore under the pines, running out into the lake at the left.
    c.shape({180, int(lake) - 10, W, int(lake) + 1}, [=](double x, double y) {
        const double top = lake - 1 - 6 * smoothstep(190, 260, x) - 2 * det::fbm(x * 0.08, 0, 3, 47);
        return std::max(top - y, y - lake);
    }, 0.0);
    // The lake mirrors everything above it, darker, broken by ripples.
    for (int y = int(lake); y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double d = (y - lake) / (H - lake);
            const int sx = std::clamp(int(x + 3 * det::sin(y * 0.9 + x * 0.03) * d), 0, W - 1);
            const int sy = std::clamp(int(2 * lake - y - 1), 0, H - 1);
            const double ripple = 0.06 * (det::fbm(x * 0.02, y * 0.5, 3, 49) - 0.5);
            c.at(x, y) = std::max(c.at(sx, sy) * (0.86 - 0.12 * d) + ripple, c.at(sx, sy) < 0.05 ? 0.0 : level_tone(1));
        }
    return c.render(true);
}

// A lighthouse on a rocky headland, its beam over an evening sea.
Picture photo_lighthouse()
{
    Canvas c;
    const double sea = 168;
    c.fill({0, 0, W, int(sea)}, [=](double x, double y) {
        const double cloud = det::fbm(x * 0.007 + 3, y * 0.025, 5, 51);
        const double base = ramp(y, 0, level_tone(2), sea, level_tone(13));
        return base + 0.25 * (cloud - 0.5) * (1 - 0.7 * y / sea);
    });
    // Sea: the wave pattern is laid out on the water plane, so the waves
    // crowd together towards the horizon; crests break white.
    c.fill({0, int(sea), W, H}, [=](double x, double y) {
        const double d = (y - sea) / (H - sea);
        const double z = 24 / (y - sea + 2);
        const double wx = (x - 120) * z * 0.03, wz = z * 3;
        const double n = det::fbm(wx, wz * 3, 4, 53);
        const double crest = smoothstep(0.6, 0.72, n);
        return mix(level_tone(10), level_tone(3), d) + 0.3 * (n - 0.5) + 0.3 * crest * (0.3 + d);
    });
    // Headland: a rising rock face, lit from the left.
    auto cliff = [](double x) {
        const double rise = 240 - 105 * smoothstep(150, 205, x);
        return rise + 0.0009 * (x - 250) * (x - 250) * smoothstep(200, 240, x) - 7 * det::fbm(x * 0.06, 2, 4, 61);
    };
    ridge(c, cliff, [&](double x, double y) {
        const double f = 0.07;
        const double n1 = det::fbm(x * f, y * f, 5, 63), n2 = det::fbm((x + 1.5) * f, (y + 1.5) * f, 5, 63);
        const double light = 0.5 + 0.5 * clamp01((210 - x) / 60);
        const double grass = smoothstep(cliff(x) + 7, cliff(x) + 2, y);
        const double strata = det::sin(y * 0.45 + 5 * det::fbm(x * 0.03, y * 0.05, 3, 67));
        const double crevice = smoothstep(0.6, 0.95, strata) * 0.12;
        const double rock = level_tone(3) + 2.2 * (n1 - n2) * light + 0.12 * (light - 0.5) -
                            0.06 * smoothstep(150, 230, y) - crevice;
        return std::max(level_tone(1), mix(rock, level_tone(6) + 0.1 * n1, grass));
    }, 100);
    // Foam where the sea meets the rock.
    c.fill({140, int(sea) - 4, 240, H}, [&](double x, double y) {
        const double toe = cliff(x) - y;  // > 0 above the rock
        const double near = det::exp(-(toe + 2) * (toe + 2) / 60);
        const double foam = smoothstep(0.42, 0.7, det::fbm(x * 0.15, y * 0.25, 3, 65)) * near;
        return mix(c.at(int(x), int(y)), 1.0, foam);
    });
    // Keeper's house.
    c.shape({248, 100, 300, 135}, [](double x, double y) { return rect({x, y}, 256, 112, 290, 132); }, 0.88);
    c.shape({248, 96, 300, 116}, [](double x, double y) {
        return polygon({x, y}, {{252, 113}, {273, 100}, {294, 113}});
    }, level_tone(1));
    c.shape({248, 100, 300, 135}, [](double x, double y) { return rect({x, y}, 264, 118, 270, 126); }, level_tone(1));
    // Tower: a tapered cylinder with dark bands, lit from the left.
    const double cx = 230, base = 132, top = 50;
    auto half_width = [=](double y) { return mix(9.0, 13.0, (y - top) / (base - top)); };
    c.shape({210, int(top) - 2, 250, int(base) + 2}, [=](double x, double y) {
        return std::max(std::fabs(x - cx) - half_width(y), std::max(top - y, y - base));
    }, [=](double x, double y) {
        const double u = (x - cx) / half_width(y);
        const double shade = 0.55 + 0.45 * clamp01(std::sqrt(clamp01(1 - u * u)) * 0.8 - 0.5 * u);
        const bool band = int(std::floor((y - top) / 14)) % 2 == 1;
        const double s01 = clamp01((shade - 0.55) / 0.45);
        return band ? mix(level_tone(1), level_tone(4), s01) : mix(level_tone(8), 1.0, s01);
    });
    // Gallery, lantern and roof.
    c.shape({212, 38, 250, 54}, [=](double x, double y) { return rect({x, y}, cx - 13, 47, cx + 13, 51, 1); }, 0.0);
    c.shape({212, 30, 250, 50}, [=](double x, double y) { return rect({x, y}, cx - 7, 36, cx + 7, 47); }, 1.0);
    c.shape({212, 30, 250, 50}, [=](double x, double y) {
        return std::min(std::fabs(x - cx) - 0.6, std::fabs(x - cx + 5) - 0.5) + (y < 36 || y > 47 ? 100 : 0);
    }, 0.4);
    c.shape({212, 18, 250, 38}, [=](double x, double y) {
        return std::min(polygon({x, y}, {{cx - 10, 37}, {cx, 26}, {cx + 10, 37}}), circle({x, y}, {cx, 24}, 2));
    }, 0.0);
    // Beams, fading with distance, and the glow around the lamp.
    for (double dir : {-1.0, 1.0}) {
        c.shape({0, 0, W, 100}, [=](double x, double y) {
            const double dx = x - cx, dy = y - 41;
            if (dx * dir <= 0) return 100.0;
            const double spread = 4 + std::fabs(dx) * 0.16;
            return std::fabs(dy - dx * dir * 0.05) - spread;
        }, 1.0, dir < 0 ? 0.38 : 0.22, 8);
    }
    c.shape(around({cx, 41}, 30, 30), [=](double x, double y) { return circle({x, y}, {cx, 41}, 6); }, 1.0, 0.6, 24);
    // Gulls.
    for (Vec b : {Vec{90, 70}, Vec{112, 58}, Vec{70, 88}}) {
        c.shape(around(b, 9, 6), [=](double x, double y) {
            return std::min(segment({x, y}, b, {b.x - 6, b.y - 3}, 0.7), segment({x, y}, b, {b.x + 6, b.y - 3}, 0.7));
        }, 0.0);
    }
    return c.render(true);
}

// A path through a misty forest, light falling in from the top right.
Picture photo_forest()
{
    Canvas c;
    const Vec vp{158, 112};
    c.fill(kFull, [=](double x, double y) {
        const double d = length(Vec{(x - vp.x) / 1.4, y - vp.y}) / 170;
        return mix(1.0, level_tone(9), clamp01(d));
    });
    // Forest floor and the path, both fading into the mist.
    c.fill({0, int(vp.y), W, H}, [=](double x, double y) {
        const double depth = (y - vp.y) / (H - vp.y);  // 0 far .. 1 near
        const double half = 5 + 80 * depth;
        const double px = vp.x + 16 * depth * depth;
        const double inside = clamp01((half - std::fabs(x - px)) / (2 + 8 * depth));
        const double z = 1 / (depth + 0.05);
        const double litter = det::fbm((x - 160) * z * 0.02, z * 1.5, 4, 71);
        const double floor_tone = mix(level_tone(12), level_tone(1) + 0.18 * litter, smoothstep(0, 0.45, depth));
        const double path_tone = mix(1.0, level_tone(7) + 0.2 * litter, smoothstep(0, 0.8, depth));
        return mix(floor_tone, path_tone, inside);
    });
    // Trunks from far to near; distance greys them into the mist.
    det::Rng rng(73);
    struct Trunk {
        double x, z;
    };
    std::vector<Trunk> trunks;
    for (int i = 0; i < 44; ++i) {
        // one draw per statement: the order of calls within an expression is
        // up to the compiler, and the picture must not depend on it
        const double u1 = rng.uniform(), u2 = rng.uniform(), u3 = rng.uniform();
        const double z = 0.7 + 9.0 * u1 * u2 + 0.6 * u3;
        const double side = rng.uniform() < 0.5 ? -1 : 1;
        trunks.push_back({side * rng.range(0.6, 5.0), z});
    }
    std::sort(trunks.begin(), trunks.end(),
              [](const Trunk& a, const Trunk& b) { return a.z != b.z ? a.z > b.z : a.x < b.x; });
    for (const Trunk& t : trunks) {
        const double sx = vp.x + 70 * t.x / t.z;
        const double base = vp.y + 128 / t.z;
        const double w = 16 / t.z;
        const double fog = 1 - det::exp(-(t.z - 0.7) * 0.35);
        // Near trunks are black with a lit edge; far ones fade to mist.
        const double dark = fog < 0.25 ? 0.0 : mix(level_tone(1), level_tone(12), (fog - 0.25) / 0.75);
        const double lit = mix(level_tone(3), level_tone(14), fog);
        const uint32_t seed = uint32_t(t.x * 1000 + t.z * 10);
        c.shape({int(sx - w - 3), 0, int(sx + w + 4), int(base) + 3}, [=](double x, double y) {
            const double flare = 1 + 0.5 * smoothstep(base - 3 * w, base, y);
            return std::max(std::fabs(x - sx) - w * flare / 2, y - base);
        }, [=](double x, double y) {
            const double u = (x - sx) / (w / 2);
            const double bark = det::noise(x * 2.0 / (w / 4 + 1), y * 0.06 * (1 + 2 / t.z), seed);
            const double light = smoothstep(0.1, 0.9, u) * (0.6 + 0.4 * bark);
            if (fog < 0.25) return light < 0.3 ? 0.0 : mix(level_tone(1), lit, (light - 0.3) / 0.7);
            return mix(dark, lit, light);
        });
    }
    // Canopy: many small clusters of dark leaves across the top, thinning
    // out downwards, with bright sky between them.
    for (int i = 0; i < 260; ++i) {
        const double u = rng.uniform();
        const Vec p{rng.range(-10, W + 10), -10 + 95 * u * u};
        const double r = rng.range(4, 11) * (1.2 - u * 0.6);
        const uint32_t seed = uint32_t(i);
        const double tone = rng.uniform() < 0.6 ? level_tone(1) : level_tone(2);
        c.shape(around(p, r + 4, r + 4), [=](double x, double y) {
            return circle({x, y}, p, r) + 5 * (det::noise(x * 0.35, y * 0.35, seed) - 0.5);
        }, [=](double x, double y) { return tone + 0.1 * clamp01((x - p.x - y + p.y) / (2 * r) + 0.3); });
    }
    // Shafts of light.
    for (int r = 0; r < 4; ++r) {
        const double x0 = 200 + r * 30;
        c.shape(kFull, [=](double x, double y) {
            const double along = x - (x0 - 0.5 * y);
            return std::fabs(along) - (4 + 0.04 * y + 2 * r);
        }, 1.0, 0.16, 10);
    }
    return c.render();
}

// A city skyline at nightfall, windows lit, mirrored in the river.
Picture photo_city()
{
    Canvas c;
    const double river = 182;
    det::Rng rng(83);
    c.fill({0, 0, W, int(river)}, [=](double x, double y) {
        const double glow = det::exp(-((x - 230) * (x - 230)) / 20000);
        return ramp(y, 0, level_tone(1), river, level_tone(10)) + 0.06 * glow * smoothstep(80, 180, y);
    });
    for (int i = 0; i < 36; ++i) {
        const double sx = rng.range(0, W), sy = rng.range(0, 60);
        c.shape(around({sx, sy}, 2, 2), [=](double x, double y) { return circle({x, y}, {sx, sy}, 0.5); }, 1.0,
                rng.range(0.6, 1.0));
    }
    const Vec moon{62, 40};
    c.shape(around(moon, 40, 40), [=](double x, double y) { return circle({x, y}, moon, 13); }, level_tone(8), 0.6, 26);
    c.shape(
        around(moon, 14, 14),
        [=](double x, double y) {
            return circle({x, y}, moon, 11);
        },
        [=](double x, double y) { return 1.0 - 0.12 * smoothstep(0.45, 0.7, det::fbm(x * 0.25, y * 0.25, 3, 85)); });
    // Far towers, pale in the haze, with a few dim windows.
    for (double x = -10; x < W;) {
        const double w = rng.range(10, 24), h = rng.range(40, 95);
        const uint32_t seed = uint32_t(rng.next());
        c.shape({int(x) - 1, int(river - h) - 1, int(x + w) + 2, int(river) + 1}, [=](double px, double py) {
            return rect({px, py}, x, river - h, x + w, river + 2);
        }, [=](double px, double py) {
            const int ix = int((px - x) / 4), iy = int((py - river + h) / 6);
            const bool lit = det::hash2(ix, iy, seed) < 0.12 && int(px - x) % 4 < 2 && int(py - river + h) % 6 < 3;
            return lit ? level_tone(12) : level_tone(5);
        });
        x += w + rng.range(-4, 2);
    }
    // Near buildings with windows, spires, domes and stepped tops.
    for (double x = -6; x < W;) {
        const double w = rng.range(16, 36), u = rng.uniform(), h = 22 + 100 * u * u;
        const double top = river - h;
        const int kind = rng.below(5);
        c.shape({int(x) - 1, int(top) - 30, int(x + w) + 2, int(river) + 1}, [=](double px, double py) {
            double d = rect({px, py}, x, top, x + w, river + 2);
            if (kind == 0) d = std::min(d, segment({px, py}, {x + w / 2, top}, {x + w / 2, top - 26}, 0.8));
            if (kind == 1) d = std::min(d, circle({px, py}, {x + w / 2, top}, w / 2 - 1));
            if (kind == 2) d = std::min(d, rect({px, py}, x + w * 0.25, top - 10, x + w * 0.75, top + 1));
            return d;
        }, 0.0);
        const uint64_t seed = rng.next();
        c.shape({int(x), int(top) + 2, int(x + w), int(river)}, [=](double px, double py) {
            const double cx = (px - x - 3) / 5, cy = (py - top - 4) / 7;
            if (cx < 0 || px > x + w - 3 || cy < 0) return 100.0;
            const int ix = int(cx), iy = int(cy);
            const bool lit = det::hash2(ix, iy, uint32_t(seed)) < 0.38;
            const double fx = cx - ix, fy = cy - iy;
            return lit && fx < 0.55 && fy < 0.5 ? -1.0 : 100.0;
        }, [=](double px, double py) { return det::hash2(int(px / 5), int(py / 7), 9) < 0.5 ? 1.0 : level_tone(11); });
        x += w + rng.range(2, 12);
    }
    // River: the city mirrored, the lights drawn out into wavering streaks.
    for (int y = int(river); y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double d = (y - river) / (H - river);
            const int sx = std::clamp(int(x + 2.5 * det::sin(y * 1.7 + x * 0.02) * (0.3 + d)), 0, W - 1);
            const int sy = std::clamp(int(river - (y - river) * 1.4 - 1), 0, H - 1);
            const double mirror = c.at(sx, sy);
            const double broken = det::fbm(x * 0.03, y * 0.45, 3, 87);
            c.at(x, y) = mirror * (0.55 + 0.5 * broken) * (1 - 0.35 * d);
        }
    return c.render(true);
}

// A daisy close up, its neighbours and the garden melted into blur.
Picture photo_flower()
{
    Canvas c;
    c.fill(kFull, [](double x, double y) {
        const double blur = det::fbm(x * 0.006, y * 0.008, 4, 91);
        const double vignette = clamp01(length(Vec{(x - 170) / 170, (y - 120) / 130}) - 0.4);
        return mix(level_tone(1), level_tone(9), clamp01(1.8 * blur - 0.55 + 0.25 * (1 - y / H) - 0.6 * vignette));
    });
    det::Rng rng(93);
    for (int i = 0; i < 22; ++i) {
        const Vec p{rng.range(0, W), rng.range(0, H)};
        const double r = rng.range(6, 22);
        const double tone = rng.range(0.7, 0.95), alpha = rng.range(0.15, 0.35);
        c.shape(around(p, r + 8, r + 8), [=](double x, double y) { return circle({x, y}, p, r); }, tone, alpha, 5);
    }
    // Out-of-focus daisy at the top left.
    const Vec far{48, 50};
    for (int k = 0; k < 14; ++k) {
        const double a = k * kTwoPi / 14;
        c.shape(around(far, 50, 50), [=](double x, double y) {
            return ellipse_at({x, y}, {far.x + 26 * det::cos(a), far.y + 26 * det::sin(a)}, 22, 7, a);
        }, 0.88, 0.5, 12);
    }
    c.shape(around(far, 20, 20), [=](double x, double y) { return circle({x, y}, far, 10); }, 0.45, 0.7, 10);
    // Stem of the main flower.
    c.shape({60, 150, 200, H}, [](double x, double y) {
        const double sx = 165 - 0.9 * (y - 150) + 0.004 * (y - 150) * (y - 150);
        return std::fabs(x - sx) - 5;
    }, [](double x, double y) {
        const double sx = 165 - 0.9 * (y - 150) + 0.004 * (y - 150) * (y - 150);
        return mix(level_tone(5), level_tone(1), clamp01((x - sx + 3) / 6));
    }, 1.0, 2);
    // The daisy: two rings of petals, the back ring darker, each petal
    // brighter towards its tip with a faint central crease.
    const Vec f{172, 118};
    for (int ringi = 0; ringi < 2; ++ringi) {
        const int n = ringi == 0 ? 17 : 19;
        for (int k = 0; k < n; ++k) {
            const double a = k * kTwoPi / n + (ringi == 0 ? 0.18 : 0) + 0.05 * det::sin(k * 2.7);
            const double len = (ringi == 0 ? 80 : 74) + 10 * det::hash2(k, ringi, 95);
            const Vec centre{f.x + len * 0.55 * det::cos(a), f.y + len * 0.55 * det::sin(a) * 0.85};
            const double half_len = len * 0.5, half_w = ringi == 0 ? 11 : 12;
            const Frame fr(centre, det::atan2(det::sin(a) * 0.85, det::cos(a)));
            c.shape(around(centre, half_len + 4, half_len + 4), [=](double x, double y) {
                const Vec q = fr.local({x, y});
                return ellipse(q, {0, 0}, half_len, half_w * (0.75 + 0.25 * clamp01(q.x / half_len + 0.6)));
            }, [=](double x, double y) {
                const Vec q = fr.local({x, y});
                const double u = (q.x / half_len + 1) / 2;  // 0 at the heart .. 1 at the tip
                const double crease = det::exp(-(q.y * q.y) / 3) * 0.08;
                const double edge = clamp01(std::fabs(q.y) / half_w);
                return (ringi == 0 ? level_tone(8) : level_tone(12)) + 0.1 * u - crease - 0.12 * edge * edge;
            });
        }
    }
    // Heart: a dome of florets in spirals, lit from the top left.
    const double R = 27;
    c.shape(
        around(f, R + 6, R + 6),
        [=](double x, double y) {
            return circle({x, y}, f, R + 2);
        },
        level_tone(3), 0.6, 5);
    c.shape(around(f, R + 2, R + 2), [=](double x, double y) { return circle({x, y}, f, R); }, [=](double x, double y) {
        const double nx = (x - f.x) / R, ny = (y - f.y) / R;
        return mix(level_tone(1), level_tone(5), clamp01(-0.6 * nx - 0.6 * ny + 0.5));
    });
    constexpr double kGolden = 2.39996322972865332;
    for (int n = 1; n < 260; ++n) {
        const double r = 1.65 * std::sqrt(double(n));
        if (r > R - 1.5) break;
        const double a = n * kGolden;
        const Vec p{f.x + r * det::cos(a), f.y + r * det::sin(a)};
        const double light = clamp01(0.6 - 0.5 * (p.x - f.x + p.y - f.y) / R);
        c.shape(around(p, 3, 3), [=](double x, double y) { return circle({x, y}, p, 1.0); },
                mix(level_tone(2), level_tone(9), light * (0.3 + 0.7 * r / R)));
    }
    return c.render(true);
}

}  // namespace

Picture default_picture(std::string_view name)
{
    if (name.size() == 3 && name.substr(0, 2) == "LD") return splash(name[2] - '0');
    if (name == "PINIA") return pinia();
    if (name == "MUSIC") return music();
    if (name == "PICS") return pics();
    if (name == "COVER1") return cover_harbour();
    if (name == "COVER2") return cover_kettle();
    if (name == "COVER3") return cover_rain();
    if (name == "PHOTO1") return photo_mountains();
    if (name == "PHOTO2") return photo_lighthouse();
    if (name == "PHOTO3") return photo_forest();
    if (name == "PHOTO4") return photo_city();
    if (name == "PHOTO5") return photo_flower();
    throw std::invalid_argument("no default picture " + std::string(name));
}

}  // namespace kavio::media
