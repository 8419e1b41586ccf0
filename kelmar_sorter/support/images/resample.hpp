// Resampling by separable convolution, the definition the image fingerprints depend on: when
// shrinking, the filter's support widens with the reduction ratio so that every covered source
// pixel contributes; weights are normalised, converted to 22-bit fixed point, and every result is
// rounded and clipped to 0–255. Horizontal pass first, then vertical. RGBA images are resampled
// with premultiplied alpha. Pure functions; thread-safe.
#pragma once

#include <array>

#include "kelmar_sorter/support/images/image.hpp"

namespace kelmar_sorter::images {

enum class Filter { bicubic, lanczos };

// Source region in (fractional) pixels: left, top, right, bottom.
using SourceBox = std::array<double, 4>;

// Resizes straight to width × height (aspect ratio not kept).
Image resize(const Image& image, int width, int height, Filter filter = Filter::bicubic);
Image resize(const Image& image, int width, int height, Filter filter, const SourceBox& box);

// Box-average reduction by whole factors (edge blocks average the pixels they have).
Image reduce(const Image& image, int factor_x, int factor_y);

// Shrinks to fit within max_width × max_height keeping the aspect ratio (never enlarges): a fast
// whole-factor reduction while the image is more than twice the target, then the filter.
Image thumbnail(const Image& image, int max_width, int max_height, Filter filter = Filter::bicubic);

}  // namespace kelmar_sorter::images
