// Lossy UTF-8 decoding: never fails, always yields valid UTF-8, leaves valid input unchanged, and
// is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = varnel::decode_utf8(in);
  if (!varnel::is_valid_utf8(out)) std::abort();
  if (varnel::is_valid_utf8(in) && out != in) std::abort();
  if (varnel::decode_utf8(out) != out) std::abort();
  // Every replacement stands for at least one input byte, and valid sequences are copied.
  if (out.size() > in.size() * 3) std::abort();
  const std::string_view t = varnel::trim(out);
  if (t.size() > out.size() || !varnel::is_valid_utf8(t)) std::abort();
  return 0;
}
