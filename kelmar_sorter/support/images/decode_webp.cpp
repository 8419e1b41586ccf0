// WebP through libwebp: the first frame of an animation (as the canvas shows it), RGB when the
// file has no alpha, else RGBA; orientation from the EXIF chunk.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "kelmar_sorter/support/images/decode.hpp"
#include "kelmar_sorter/support/images/exif.hpp"

namespace kelmar_sorter::images {

// Works in two passes: the demuxer supplies size, flags and EXIF without decoding pixels, then the
// animation decoder renders the first canvas.
DecodedImage decode_webp(std::string_view bytes) {
  WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) throw IoError("WebP 文件无法读取");
  const auto width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  const auto height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  const auto flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
  std::string exif;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
    // Copied, so that the EXIF data does not depend on the iterator and demuxer released below.
    exif.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  bool has_alpha = (flags & ALPHA_FLAG) != 0;
  WebPIterator frame;
  if (WebPDemuxGetFrame(demux, 1, &frame)) {
    // Alpha counts when either the file flags or the first frame reports it.
    has_alpha = has_alpha || frame.has_alpha;
    WebPDemuxReleaseIterator(&frame);
  }
  WebPDemuxDelete(demux);
  // Runs after the demuxer is deleted, so a throw leaves nothing behind. The derived
  // DecompressionBombError is caught first and passes unchanged; any other invalid size becomes an
  // IoError.
  try {
    check_image_size(width, height);
  } catch (const DecompressionBombError&) {
    throw;
  } catch (const InvalidValueError&) {
    throw IoError("WebP 文件无法读取");
  }

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw RuntimeError("WebP decoder unavailable");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (!decoder) throw IoError("WebP 文件无法读取");
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  // The canvas belongs to the decoder, so it is copied out before WebPAnimDecoderDelete and is
  // never freed here.
  if (!WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) || !canvas) {
    WebPAnimDecoderDelete(decoder);
    throw IoError("WebP 文件损坏或不完整");
  }
  const int channels = has_alpha ? 4 : 3;
  Image image(static_cast<int>(width), static_cast<int>(height), channels);
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (channels == 4) {
    std::memcpy(image.data(), canvas, n * 4);
  } else {
    std::uint8_t* out = image.data();
    // The canvas has 4 bytes per pixel even without alpha, so every fourth byte is dropped: pixel
    // 2 moves from canvas bytes 8 to 10 to output bytes 6 to 8.
    for (std::size_t i = 0; i < n; ++i) {
      out[3 * i] = canvas[4 * i];
      out[3 * i + 1] = canvas[4 * i + 1];
      out[3 * i + 2] = canvas[4 * i + 2];
    }
  }
  WebPAnimDecoderDelete(decoder);

  DecodedImage result;
  result.orientation = exif_orientation(exif);
  result.image = std::move(image);
  result.format = "WEBP";
  return result;
}

}  // namespace kelmar_sorter::images
