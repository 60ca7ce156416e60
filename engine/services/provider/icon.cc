#include "engine/services/provider/icon.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "engine/formats/text/base64.h"

namespace vevodaz::services::provider::icon {

namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";
constexpr std::size_t kMaxIconBytes = 65536;
constexpr std::uint32_t kMaxSide = 256;
constexpr std::size_t kDecoderMemoryLimit = 1048576;

// What the decoder reads and how much it has allocated. libpng's allocation hooks see only the
// pointer on free, so every block carries its size in a header in front of it.
struct Decoder {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  std::size_t allocated = 0;
};

constexpr std::size_t kHeader = alignof(std::max_align_t);

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* decoder = static_cast<Decoder*>(png_get_mem_ptr(png));
  if (size > kDecoderMemoryLimit || decoder->allocated + size > kDecoderMemoryLimit) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  decoder->allocated += size;
  return block + kHeader;
}

void counted_free(png_structp png, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* decoder = static_cast<Decoder*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof(size));
  decoder->allocated -= size;
  std::free(block);
}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* decoder = static_cast<Decoder*>(png_get_io_ptr(png));
  if (length > decoder->size - decoder->offset) png_error(png, "truncated");
  std::memcpy(out, decoder->data + decoder->offset, length);
  decoder->offset += length;
}

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Owns libpng's two structures. No C++ object with a destructor lives in a frame that libpng may
// jump out of: the two steps below that can jump hold only plain values.
struct Png {
  Decoder decoder;
  png_structp png = nullptr;
  png_infop info = nullptr;

  ~Png() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

// Reads the signature, the header and the chunks before the image data, and prepares the decoder
// to hand out whole rows (interlaced images included). Gives the row length and height, or false.
bool read_header(Png& p, std::uint64_t* row_bytes, std::uint32_t* height) {
  if (setjmp(png_jmpbuf(p.png))) return false;
  png_read_info(p.png, p.info);
  const std::uint64_t width = png_get_image_width(p.png, p.info);
  const std::uint64_t channels = png_get_channels(p.png, p.info);
  const std::uint64_t depth = png_get_bit_depth(p.png, p.info);
  *height = png_get_image_height(p.png, p.info);
  // width, height <= 2^31 and channels * depth <= 64 by the format: neither product can overflow
  // 64 bits, so the size checks are exact.
  const std::uint64_t bits = width * channels * depth;
  *row_bytes = (bits + 7) / 8;
  if (width < 1 || width > kMaxSide || *height < 1 || *height > kMaxSide) return false;
  png_set_interlace_handling(p.png);
  png_read_update_info(p.png, p.info);
  return png_get_rowbytes(p.png, p.info) == *row_bytes;
}

// Decodes the whole first frame into `rows`, then reads the chunks after it up to the end marker.
bool read_image(Png& p, png_bytepp rows) {
  if (setjmp(png_jmpbuf(p.png))) return false;
  png_read_image(p.png, rows);
  png_read_end(p.png, nullptr);
  return true;
}

bool is_decodable_png(const std::string& bytes) {
  Png p;
  p.decoder.data = reinterpret_cast<const unsigned char*>(bytes.data());
  p.decoder.size = bytes.size();
  p.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning, &p.decoder, counted_malloc,
                                   counted_free);
  if (p.png == nullptr) return false;
  p.info = png_create_info_struct(p.png);
  if (p.info == nullptr) return false;
  png_set_read_fn(p.png, &p.decoder, read_bytes);

  std::uint64_t row_bytes = 0;
  std::uint32_t height = 0;
  if (!read_header(p, &row_bytes, &height)) return false;
  std::vector<unsigned char> image(static_cast<std::size_t>(row_bytes * height));
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.data() + static_cast<std::size_t>(row_bytes) * y;
  return read_image(p, rows.data());
}

}  // namespace

bool is_valid_custom_icon(std::string_view icon) {
  if (icon.size() < kPrefix.size() || icon.size() > kMaxIconBytes) return false;
  if (!icon.starts_with(kPrefix)) return false;
  auto bytes = formats::text::base64_decode(icon.substr(kPrefix.size()), formats::text::Base64Alphabet::kStandard,
                                            formats::text::Base64Padding::kRequired);
  if (!bytes) return false;
  return is_decodable_png(*bytes);
}

}  // namespace vevodaz::services::provider::icon
