// The benchmarks' camera-size test pictures, made by our own generator so that every host and
// every run measures the same bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "kelmar_sorter/support/images/image.hpp"

namespace kelmar_bench {

// A garment-like picture with photographic texture: soft gradients, folds, fabric noise, a print.
inline kelmar_sorter::images::Image make_picture(int width, int height, unsigned seed) {
  kelmar_sorter::images::Image image(width, height, 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  const int r0 = 60 + static_cast<int>(rng() % 150), g0 = 40 + static_cast<int>(rng() % 150),
            b0 = 40 + static_cast<int>(rng() % 150);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      const bool body = x > width / 6 && x < width * 5 / 6 && y > height / 10 && y < height * 9 / 10;
      int r = 246, g = 246, b = 244;
      if (body) {
        const int fold = static_cast<int>(18 * std::sin(x * 0.01 + y * 0.004) + 10 * std::sin(y * 0.02));
        const bool print = std::abs(x - width / 2) < width / 10 && std::abs(y - height / 3) < height / 14;
        r = (print ? 240 - r0 / 2 : r0) + fold;
        g = (print ? 230 - g0 / 2 : g0) + fold;
        b = (print ? 220 - b0 / 2 : b0) + fold;
      }
      const int n = noise(rng);
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(r + n, 0, 255));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g + n, 0, 255));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b + n, 0, 255));
    }
  }
  return image;
}

}  // namespace kelmar_bench
