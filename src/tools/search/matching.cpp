/*
 * Provides the ASCII case-folding substring finder behind docs_search, fast byte counting and line
 * snippets. The finder's constructor lower-cases the needle, picks its two rarest positions by a
 * fixed rank table and fixes the scanning kernel; `find` then sends each call to a portable memchr
 * loop or an SSE2 or AVX2 kernel. Every kernel uses the two rare bytes to pick starting places
 * cheaply and confirms each one with `matches_at`, so all kernels return the same position.
 * `count_byte` lets the line mapping count line feeds between matches quickly, and
 * `LineSearcher`'s constructor decides whether documents must be repaired before they are matched.
 */
#include "tools/search/matching.hpp"

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZORV_DOCS_X86_64 1
#endif

namespace zorv::docs {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Maps each byte to itself, except 'A' to 'Z', which map to 'a' to 'z', so bytes above 0x7F, and
// with them all multi-byte UTF-8, compare exactly.
constexpr std::array<unsigned char, 256> make_lower_table() {
  std::array<unsigned char, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    table[static_cast<std::size_t>(byte)] =
        static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
  }
  return table;
}

constexpr std::array<unsigned char, 256> kLower = make_lower_table();

// How common a byte is in English prose and Markdown, higher for more common, with a letter's
// two cases counted together (the scan looks for both). Only the order matters: the scan looks
// for the needle's rarest bytes, so that it stops where the needle may be and rarely elsewhere.
constexpr std::array<unsigned char, 256> make_frequency_table() {
  std::array<unsigned char, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    unsigned char rank = 10;                      // control bytes, bytes that never occur in UTF-8
    if (byte >= 0x80 && byte <= 0xBF) rank = 80;  // continuation bytes
    if (byte >= 0xC2 && byte <= 0xF4) rank = 70;  // lead bytes
    table[static_cast<std::size_t>(byte)] = rank;
  }
  const auto set = [&table](std::string_view bytes, unsigned char rank) {
    for (const char byte : bytes) table[static_cast<unsigned char>(byte)] = rank;
  };
  // Letters by their frequency in English text, most common first.
  constexpr std::string_view kLetters = "etaoinshrdlcumwfgypbvkjxqz";
  for (std::size_t index = 0; index < kLetters.size(); ++index) {
    // Worked ranks: 'e' at index 0 gets 250 and 'z' at index 25 gets 250 - 125 = 125, so every
    // letter ranks from 125 to 250, below a space at 255.
    const auto rank = static_cast<unsigned char>(250 - 5 * index);
    set(kLetters.substr(index, 1), rank);
  }
  set(" ", 255);
  set("\n", 200);
  set(".", 180);
  set(",-", 170);
  set("#*`/01", 155);
  set(":_()\"'2345", 145);
  set("6789=[]", 135);
  set("|<>{}\t;!?+", 120);
  set("&@%$\\\r", 95);
  set("~^", 75);
  // Upper-case letters are looked for together with their lower case.
  for (int byte = 'A'; byte <= 'Z'; ++byte)
    table[static_cast<std::size_t>(byte)] = table[static_cast<std::size_t>(byte - 'A' + 'a')];
  return table;
}

constexpr std::array<unsigned char, 256> kFrequency = make_frequency_table();

// Only lower case is tested because it is applied to bytes of `needle_`, which is already
// lower-cased.
bool is_lower_letter(unsigned char byte) { return byte >= 'a' && byte <= 'z'; }

#if ZORV_DOCS_X86_64
bool cpu_has_avx2() {
  // The function-local static makes the processor query run once, on first use, even with several
  // searching threads.
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif

// The list always starts with Portable and adds kernels in rising order, so `back()` is never
// taken from an empty vector and is the best kernel present.
detail::FindKernel best_kernel() { return detail::available_kernels().back(); }

}  // namespace

namespace detail {

std::vector<FindKernel> available_kernels() {
  std::vector<FindKernel> kernels{FindKernel::Portable};
#if ZORV_DOCS_X86_64
  // SSE2 is part of every x86-64 processor, so it needs no runtime check, while AVX2 does.
  kernels.push_back(FindKernel::Sse2);
  if (cpu_has_avx2()) kernels.push_back(FindKernel::Avx2);
#endif
  return kernels;
}

}  // namespace detail

AsciiFoldedFinder::AsciiFoldedFinder(std::string_view needle) : AsciiFoldedFinder(needle, best_kernel()) {}

AsciiFoldedFinder::AsciiFoldedFinder(std::string_view needle, detail::FindKernel kernel)
    : needle_(needle), kernel_(kernel) {
  // Lower-casing comes first so the rank lookups and fold bits below see the byte that
  // `matches_at` compares against.
  for (char& byte : needle_) byte = static_cast<char>(kLower[static_cast<unsigned char>(byte)]);
  if (needle_.empty()) return;
  const auto frequency = [this](std::size_t at) { return kFrequency[static_cast<unsigned char>(needle_[at])]; };
  // The strict comparison keeps the earliest of equally rare positions. For "the", the ranks are t
  // 245, h 215 and e 250, so `first_` becomes 1 ('h') and the next loop makes `second_` 0 ('t').
  for (std::size_t at = 1; at < needle_.size(); ++at) {
    if (frequency(at) < frequency(first_)) first_ = at;
  }
  // A one-byte needle skips its only position in the loop below, so `second_` stays equal to
  // `first_` and the kernels test the same byte twice.
  second_ = first_;
  bool have_second = false;
  for (std::size_t at = 0; at < needle_.size(); ++at) {
    if (at == first_) continue;
    if (!have_second || frequency(at) < frequency(second_)) {
      second_ = at;
      have_second = true;
    }
  }
  first_byte_ = static_cast<unsigned char>(needle_[first_]);
  second_byte_ = static_cast<unsigned char>(needle_[second_]);
  // A lower-case letter with 0x20 set is equal to a byte exactly when the byte is that letter in
  // either case; every other byte must be equal as it is.
  first_fold_ = is_lower_letter(first_byte_) ? 0x20 : 0;
  second_fold_ = is_lower_letter(second_byte_) ? 0x20 : 0;
}

// Reads exactly the needle's length from `at`; every caller passes a start no later than `size -
// needle_.size()`, so the read stays inside the haystack.
bool AsciiFoldedFinder::matches_at(const char* at) const {
  for (std::size_t index = 0; index < needle_.size(); ++index) {
    if (kLower[static_cast<unsigned char>(at[index])] != static_cast<unsigned char>(needle_[index])) return false;
  }
  return true;
}

std::size_t AsciiFoldedFinder::find(std::string_view haystack, std::size_t from) const {
  const std::size_t size = haystack.size();
  // An empty needle matches at `from` itself, including `from == size`; `for_each_matching_line`
  // treats a hit at the end as no line.
  if (needle_.empty()) return from <= size ? from : std::string_view::npos;
  // The size check runs first so that `size - needle_.size()` cannot wrap. With size 10 and a
  // needle of 4, the last start is 6, and `from` 7 gives npos.
  if (size < needle_.size() || from > size - needle_.size()) return std::string_view::npos;
  switch (kernel_) {
#if ZORV_DOCS_X86_64
    case detail::FindKernel::Avx2: return find_avx2(haystack.data(), size, from);
    case detail::FindKernel::Sse2: return find_sse2(haystack.data(), size, from);
#endif
    // Without x86-64 only Portable is offered, and any kernel not built here lands on the portable
    // scan.
    default: return find_portable(haystack.data(), size, from);
  }
}

// The kernels are called with a non-empty needle and `from` <= `size` - the needle's size.

std::size_t AsciiFoldedFinder::find_portable(const char* data, std::size_t size, std::size_t from) const {
  const std::size_t last = size - needle_.size();  // the last place the needle can start
  // memchr finds the rarest byte, once per case; the next place of each is kept until passed.
  const std::array<unsigned char, 2> cases{first_byte_, static_cast<unsigned char>(first_byte_ & ~first_fold_)};
  const std::size_t case_count = first_fold_ != 0 ? 2 : 1;
  // Each case keeps its last memchr hit, and npos once none is left, so memchr runs again for a
  // case only after the scan has passed that hit.
  std::array<std::size_t, 2> next{0, 0};
  std::array<bool, 2> known{false, false};
  std::size_t start = from;
  while (start <= last) {
    // The rare byte sits `first_` bytes into the needle. memchr covers `start + first_` through
    // `last + first_`: for size 10, "the" (`first_` 1) and start 0, that is 1 through 8.
    const std::size_t look_from = start + first_;
    const std::size_t look_size = last - start + 1;
    std::size_t candidate = std::string_view::npos;
    for (std::size_t which = 0; which < case_count; ++which) {
      if (!known[which] || (next[which] != std::string_view::npos && next[which] < look_from)) {
        const void* found = std::memchr(data + look_from, cases[which], look_size);
        next[which] = found == nullptr ? std::string_view::npos
                                       : static_cast<std::size_t>(static_cast<const char*>(found) - data);
        known[which] = true;
      }
      // The earlier hit of either case gives the next possible start.
      candidate = std::min(candidate, next[which]);
    }
    if (candidate == std::string_view::npos) return std::string_view::npos;
    // Every hit lies at or after `look_from`, which is `start + first_`, so this subtraction
    // cannot go below `start`.
    start = candidate - first_;
    if (matches_at(data + start)) return start;
    // Stepping one past a failed candidate moves `look_from` beyond the hit just used, which
    // forces a fresh memchr for that case while the other case keeps its cached hit.
    ++start;
  }
  return std::string_view::npos;
}

#if ZORV_DOCS_X86_64

std::size_t AsciiFoldedFinder::find_sse2(const char* data, std::size_t size, std::size_t from) const {
  const std::size_t last = size - needle_.size();
  const __m128i first_byte = _mm_set1_epi8(static_cast<char>(first_byte_));
  const __m128i first_fold = _mm_set1_epi8(static_cast<char>(first_fold_));
  const __m128i second_byte = _mm_set1_epi8(static_cast<char>(second_byte_));
  const __m128i second_fold = _mm_set1_epi8(static_cast<char>(second_fold_));
  std::size_t start = from;
  // 16 starting places at a time; the loads end at most at the needle's last byte placed at `last`.
  while (start + 15 <= last) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start + first_));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start + second_));
    // Lane i tests the bytes at `start + i + first_` and `start + i + second_`. OR-ing in the fold
    // bit turns upper-case letters into lower case, so a set lane means start + i is a candidate.
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(first, first_fold), first_byte),
                                       _mm_cmpeq_epi8(_mm_or_si128(second, second_fold), second_byte));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(both));
    while (mask != 0) {
      // The lowest set bit is the earliest candidate, so the leftmost match is returned. `mask &=
      // mask - 1` clears that bit for the next try.
      const std::size_t candidate = start + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(data + candidate)) return candidate;
      mask &= mask - 1;
    }
    start += 16;
  }
  // Fewer than 16 starting places remain here, and each is checked in full.
  for (; start <= last; ++start) {
    if (matches_at(data + start)) return start;
  }
  return std::string_view::npos;
}

namespace {

// The starting places among 32 where both looked-for bytes are, as bits.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t avx2_candidates(
    const char* first_at, const char* second_at, __m256i first_byte, __m256i first_fold, __m256i second_byte,
    __m256i second_fold) {
  // The function is always inlined so its AVX2 instructions are built inside callers that carry
  // the same target attribute.
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first_at));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second_at));
  const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(first, first_fold), first_byte),
                                        _mm256_cmpeq_epi8(_mm256_or_si256(second, second_fold), second_byte));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(both));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t AsciiFoldedFinder::find_avx2(const char* data, std::size_t size,
                                                                         std::size_t from) const {
  const std::size_t last = size - needle_.size();
  const __m256i first_byte = _mm256_set1_epi8(static_cast<char>(first_byte_));
  const __m256i first_fold = _mm256_set1_epi8(static_cast<char>(first_fold_));
  const __m256i second_byte = _mm256_set1_epi8(static_cast<char>(second_byte_));
  const __m256i second_fold = _mm256_set1_epi8(static_cast<char>(second_fold_));
  const char* const first_base = data + first_;
  const char* const second_base = data + second_;
  std::size_t start = from;
  // 64 starting places at a time while there is room, then 32; the loads end at most at the
  // needle's last byte placed at `last`.
  while (start + 63 <= last) {
    const std::uint32_t low =
        avx2_candidates(first_base + start, second_base + start, first_byte, first_fold, second_byte, second_fold);
    const std::uint32_t high = avx2_candidates(first_base + start + 32, second_base + start + 32, first_byte,
                                               first_fold, second_byte, second_fold);
    // Putting the second block in the upper 32 bits keeps bit order equal to position order, so
    // `__builtin_ctzll` still yields the leftmost candidate across all 64 places.
    std::uint64_t mask = low | (std::uint64_t{high} << 32);
    while (mask != 0) {
      const std::size_t candidate = start + static_cast<std::size_t>(__builtin_ctzll(mask));
      if (matches_at(data + candidate)) return candidate;
      mask &= mask - 1;
    }
    start += 64;
  }
  // Between 32 and 63 starting places remain, so one 32-wide block runs before the single-place
  // tail.
  while (start + 31 <= last) {
    std::uint32_t mask =
        avx2_candidates(first_base + start, second_base + start, first_byte, first_fold, second_byte, second_fold);
    while (mask != 0) {
      const std::size_t candidate = start + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(data + candidate)) return candidate;
      mask &= mask - 1;
    }
    start += 32;
  }
  for (; start <= last; ++start) {
    if (matches_at(data + start)) return start;
  }
  return std::string_view::npos;
}

#endif

namespace {

#if ZORV_DOCS_X86_64

// Byte counters in vector lanes, summed every 255 steps before they can overflow.
std::size_t count_byte_sse2(const char* data, std::size_t size, char byte) {
  // A lane compare gives all ones, that is -1, where the byte matches, so subtracting it adds 1 to
  // that lane's counter.
  const __m128i wanted = _mm_set1_epi8(byte);
  const __m128i zero = _mm_setzero_si128();
  std::size_t count = 0;
  std::size_t at = 0;
  while (size - at >= 16) {
    // The 255-step cap keeps each 8-bit lane counter from passing 255 before it is summed.
    const std::size_t steps = std::min<std::size_t>((size - at) / 16, 255);
    __m128i counters = zero;
    for (std::size_t step = 0; step < steps; ++step, at += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(chunk, wanted));
    }
    // Summing absolute differences against zero adds each group of eight lanes into a 64-bit half.
    // The upper half is read as its low 16 bits, which is enough because the largest sum is 8 *
    // 255 = 2040.
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  // The last 0 to 15 bytes are counted one by one.
  return count + static_cast<std::size_t>(std::count(data + at, data + size, byte));
}

__attribute__((target("avx2"))) std::size_t count_byte_avx2(const char* data, std::size_t size, char byte) {
  const __m256i wanted = _mm256_set1_epi8(byte);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t count = 0;
  std::size_t at = 0;
  while (size - at >= 32) {
    const std::size_t steps = std::min<std::size_t>((size - at) / 32, 255);
    __m256i counters = zero;
    for (std::size_t step = 0; step < steps; ++step, at += 32) {
      const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(chunk, wanted));
    }
    // Each of the four 64-bit sums holds at most 2040, from eight lanes of up to 255 each.
    const __m256i sums = _mm256_sad_epu8(counters, zero);
    count += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
  }
  // The last 0 to 31 bytes go through the SSE2 counter, which handles whole 16-byte blocks and
  // then its own tail.
  return count + count_byte_sse2(data + at, size - at, byte);
}

#endif

}  // namespace

std::size_t count_byte(std::string_view text, char byte) {
#if ZORV_DOCS_X86_64
  if (cpu_has_avx2()) return count_byte_avx2(text.data(), text.size(), byte);
  return count_byte_sse2(text.data(), text.size(), byte);
#else
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), byte));
#endif
}

std::string search_snippet(std::string_view line) {
  // The line is repaired into a named string, and the trimmed result is copied from it into the
  // returned string.
  const std::string repaired = decode_lossy(line);
  return std::string(trim_space(repaired));
}

LineSearcher::LineSearcher(std::string_view needle) : finder_(needle) {
  // An invalid needle is repaired to hold U+FFFD; either kind may match what the repair puts in.
  repair_ = decode_lossy(finder_.needle()).find(kReplacement) != std::string::npos;
}

}  // namespace zorv::docs
