// A small painter for the generated pictures: a 320x240 canvas of tones
// (perceptual lightness, 0 black .. 1 white) on which shapes given as signed
// distance functions are laid with anti-aliased edges. Only deterministic
// maths is used, so every picture comes out the same everywhere.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "detmath.h"
#include "picture.h"

namespace kavio::media::paint {

struct Vec {
    double x, y;
};
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
inline Vec operator*(Vec a, double s) { return {a.x * s, a.y * s}; }
inline double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
inline double length(Vec a) { return std::sqrt(dot(a, a)); }

// Pixel bounds, inclusive-exclusive, clipped to the screen by the painter.
struct Box {
    int x0, y0, x1, y1;
};
constexpr Box kFull{0, 0, kScreenWidth, kScreenHeight};

// The tone that shows exactly as pixel value v (the inverse of render's
// curve; the cube root by Newton's method keeps it deterministic).
inline double level_tone(int v)
{
    static const std::array<double, 16> tones = [] {
        std::array<double, 16> t{};
        for (int k = 1; k < 16; ++k) {
            const double y = panel_luminance(k);
            double f = 1.0;
            for (int i = 0; i < 60; ++i) f -= (f * f * f - y) / (3 * f * f);
            t[k] = (116.0 * f - 16.0) / 100.0;
        }
        return t;
    }();
    return tones[v];
}

class Canvas {
public:
    explicit Canvas(double tone = 1.0) : t_(size_t(kScreenWidth) * kScreenHeight, tone) {}

    double at(int x, int y) const { return t_[size_t(y) * kScreenWidth + x]; }
    double& at(int x, int y) { return t_[size_t(y) * kScreenWidth + x]; }

    // Sets every pixel of the box to tone(x, y), x and y at pixel centres.
    template <class Tone>
    void fill(Box b, Tone tone)
    {
        clip(b);
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) at(x, y) = tone(x + 0.5, y + 0.5);
    }

    // Lays tone(x, y) where sdf(x, y) < 0, with an edge `soft` pixels wide
    // (1 is a crisp anti-aliased edge, more blurs it) and opacity `alpha`.
    template <class Sdf, class Tone>
    void shape(Box b, Sdf sdf, Tone tone, double alpha = 1.0, double soft = 1.0)
    {
        clip(b);
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                const double cover = det::clamp01(0.5 - sdf(px, py) / soft) * alpha;
                if (cover > 0) {
                    double& c = at(x, y);
                    c += (tone(px, py) - c) * cover;
                }
            }
    }

    // Same with a constant tone.
    template <class Sdf>
    void shape(Box b, Sdf sdf, double tone, double alpha = 1.0, double soft = 1.0)
    {
        shape(b, sdf, [tone](double, double) { return tone; }, alpha, soft);
    }

    // Converts to linear light (the CIE lightness curve, which needs only a
    // cube) and dithers onto the panel's levels. Tones that are a panel
    // level (level_tone) land on it exactly, so flat areas stay free of dots.
    // The panel has no grey between black and its darkest level (lightness
    // 45), so dark tones dither into sparse grains; with crisp_darks they go
    // to whichever of the two is nearer instead.
    Picture render(bool crisp_darks = false) const
    {
        double levels[16];
        for (int v = 0; v < 16; ++v) levels[v] = panel_luminance(v);
        const double darkest = level_tone(1);
        GreyImage img(kScreenWidth, kScreenHeight);
        for (size_t i = 0; i < t_.size(); ++i) {
            double t = det::clamp01(t_[i]);
            if (crisp_darks && t < darkest) t = t < darkest / 2 ? 0.0 : darkest;
            const double l = t * 100.0;
            const double f = (l + 16.0) / 116.0;
            double y = l > 8.0 ? f * f * f : l / 903.2963;
            for (double lv : levels)
                if (std::fabs(y - lv) < 1e-6) y = lv;
            img.y[i] = float(y);
        }
        return dither(img);
    }

private:
    static void clip(Box& b)
    {
        b.x0 = std::max(b.x0, 0);
        b.y0 = std::max(b.y0, 0);
        b.x1 = std::min(b.x1, kScreenWidth);
        b.y1 = std::min(b.y1, kScreenHeight);
    }
    std::vector<double> t_;
};

// Signed distances in pixels, negative inside.
inline double circle(Vec p, Vec c, double r) { return length(p - c) - r; }

inline double ellipse(Vec p, Vec c, double rx, double ry)
{
    const Vec q{(p.x - c.x) / rx, (p.y - c.y) / ry};
    return (length(q) - 1.0) * std::min(rx, ry);
}

// Rectangle from (x0, y0) to (x1, y1) with corners rounded by r.
inline double rect(Vec p, double x0, double y0, double x1, double y1, double r = 0)
{
    const double hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
    const double dx = std::fabs(p.x - (x0 + x1) / 2) - hx, dy = std::fabs(p.y - (y0 + y1) / 2) - hy;
    const double ox = std::max(dx, 0.0), oy = std::max(dy, 0.0);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(dx, dy), 0.0) - r;
}

// Capsule around the segment a-b, half width r.
inline double segment(Vec p, Vec a, Vec b, double r)
{
    const Vec pa = p - a, ba = b - a;
    const double h = det::clamp01(dot(pa, ba) / dot(ba, ba));
    return length(pa - ba * h) - r;
}

// Closed polygon (even-odd rule).
inline double polygon(Vec p, const std::vector<Vec>& v)
{
    double d = dot(p - v[0], p - v[0]);
    double s = 1.0;
    for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i, ++i) {
        const Vec e = v[j] - v[i], w = p - v[i];
        const Vec b = w - e * det::clamp01(dot(w, e) / dot(e, e));
        d = std::min(d, dot(b, b));
        const bool c1 = p.y >= v[i].y, c2 = p.y < v[j].y, c3 = e.x * w.y > e.y * w.x;
        if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) s = -s;
    }
    return s * std::sqrt(d);
}

// Bounding box of points, grown by `pad` pixels.
inline Box bounds(const std::vector<Vec>& v, double pad = 2)
{
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const Vec& p : v) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    return {int(std::floor(x0 - pad)), int(std::floor(y0 - pad)), int(std::ceil(x1 + pad)), int(std::ceil(y1 + pad))};
}

inline Box around(Vec c, double rx, double ry, double pad = 2)
{
    return {int(std::floor(c.x - rx - pad)), int(std::floor(c.y - ry - pad)), int(std::ceil(c.x + rx + pad)),
            int(std::ceil(c.y + ry + pad))};
}

}  // namespace kavio::media::paint
