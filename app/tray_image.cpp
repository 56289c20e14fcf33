// Images at the size a tray shows them.
#include <algorithm>

#include "voxmere/tray_icon.hpp"

namespace voxmere::tray {

Image image_at_size(const Image& image, int size) {
    if (image.width == size && image.height == size) return image;
    if (image.draw_at && size >= MIN_DRAWN_ICON_SIZE) return image.draw_at(size);
    Image out(size, size);
    if (image.width <= 0 || image.height <= 0 || size <= 0) return out;
    // Box filter over the covered source area, weighted by alpha so that transparent pixels do
    // not darken the colour of their neighbours.
    for (int ty = 0; ty < size; ++ty) {
        const int y0 = ty * image.height / size;
        const int y1 = std::max(y0 + 1, (ty + 1) * image.height / size);
        for (int tx = 0; tx < size; ++tx) {
            const int x0 = tx * image.width / size;
            const int x1 = std::max(x0 + 1, (tx + 1) * image.width / size);
            double r = 0, g = 0, b = 0, a = 0;
            int n = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const auto px = image.at(x, y);
                    const double w = px[3];
                    r += px[0] * w;
                    g += px[1] * w;
                    b += px[2] * w;
                    a += w;
                    ++n;
                }
            auto channel = [&](double v) {
                return static_cast<std::uint8_t>(a > 0 ? std::clamp(v / a + 0.5, 0.0, 255.0) : 0);
            };
            out.set(tx, ty,
                    {channel(r), channel(g), channel(b),
                     static_cast<std::uint8_t>(std::clamp(a / n + 0.5, 0.0, 255.0))});
        }
    }
    return out;
}

}  // namespace voxmere::tray
