// The SHA-1 compression function with the x86 SHA extensions, selected at run time when
// the processor has them (cpuid leaf 7, EBX bit 29, with SSSE3 and SSE4.1).
#include <cpuid.h>
#include <immintrin.h>

#include "codec/sha1.h"

// The compression function also uses _mm_shuffle_epi8 (SSSE3) and _mm_extract_epi32 (SSE4.1), so
// the SHA bit alone is not enough. A cpuid leaf the processor does not offer counts as no support.
bool sha1_detail::hasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// Four rounds once the message schedule is running: E[x] takes the next words from M[a],
// M[b] completes its schedule, M[d] starts the next one and M[c] collects M[a].
#define SHA1_ROUNDS4(x, y, a, b, c, d, f)    \
  e[x] = _mm_sha1nexte_epu32(e[x], m[a]);    \
  e[y] = abcd;                               \
  m[b] = _mm_sha1msg2_epu32(m[b], m[a]);     \
  abcd = _mm_sha1rnds4_epu32(abcd, e[x], f); \
  m[d] = _mm_sha1msg1_epu32(m[d], m[a]);     \
  m[c] = _mm_xor_si128(m[c], m[a])

// The target attribute enables these instructions for this function alone, so it may run only
// where hasShaExtensions() is true. With a count of 0 the state is written back unchanged.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_detail::compressShaExtensions(std::uint32_t state[5],
                                                                                    const unsigned char* blocks,
                                                                                    std::size_t count) {
  // Reverses all 16 bytes: each big-endian word becomes a native one, and the first word lands in
  // the top lane, where the SHA instructions expect it.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e[2];
  e[0] = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i m[4];

  for (; count > 0; --count, blocks += 64) {
    // SHA-1 adds the state from before a block to the result of its 80 rounds, so both parts are
    // kept until the end of the pass.
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e[0];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
    }

    // Rounds 0-11: the schedule starts.
    e[0] = _mm_add_epi32(e[0], m[0]);
    // The state before four rounds is kept because its top word, rotated by _mm_sha1nexte_epu32,
    // is the E of the next four. e[0] and e[1] take turns at this; only the first step adds its
    // words to E directly.
    e[1] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 0);

    e[1] = _mm_sha1nexte_epu32(e[1], m[1]);
    e[0] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[1], 0);
    m[0] = _mm_sha1msg1_epu32(m[0], m[1]);

    e[0] = _mm_sha1nexte_epu32(e[0], m[2]);
    e[1] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 0);
    m[1] = _mm_sha1msg1_epu32(m[1], m[2]);
    m[0] = _mm_xor_si128(m[0], m[2]);

    // Rounds 12-67.
    SHA1_ROUNDS4(1, 0, 3, 0, 1, 2, 0);
    SHA1_ROUNDS4(0, 1, 0, 1, 2, 3, 0);
    // Rounds 20 to 23: the last argument selects the round function and constant and changes every
    // 20 rounds. From call to call the message indices move on by one, modulo 4, and the two e
    // indices swap.
    SHA1_ROUNDS4(1, 0, 1, 2, 3, 0, 1);
    SHA1_ROUNDS4(0, 1, 2, 3, 0, 1, 1);
    SHA1_ROUNDS4(1, 0, 3, 0, 1, 2, 1);
    SHA1_ROUNDS4(0, 1, 0, 1, 2, 3, 1);
    SHA1_ROUNDS4(1, 0, 1, 2, 3, 0, 1);
    SHA1_ROUNDS4(0, 1, 2, 3, 0, 1, 2);
    SHA1_ROUNDS4(1, 0, 3, 0, 1, 2, 2);
    SHA1_ROUNDS4(0, 1, 0, 1, 2, 3, 2);
    SHA1_ROUNDS4(1, 0, 1, 2, 3, 0, 2);
    SHA1_ROUNDS4(0, 1, 2, 3, 0, 1, 2);
    SHA1_ROUNDS4(1, 0, 3, 0, 1, 2, 3);
    SHA1_ROUNDS4(0, 1, 0, 1, 2, 3, 3);

    // Rounds 68-79: the schedule runs out.
    e[1] = _mm_sha1nexte_epu32(e[1], m[1]);
    e[0] = abcd;
    // No words are needed past round 79, so the steps that would begin further schedule words are
    // left out from here on.
    m[2] = _mm_sha1msg2_epu32(m[2], m[1]);
    abcd = _mm_sha1rnds4_epu32(abcd, e[1], 3);
    m[3] = _mm_xor_si128(m[3], m[1]);

    e[0] = _mm_sha1nexte_epu32(e[0], m[2]);
    e[1] = abcd;
    m[3] = _mm_sha1msg2_epu32(m[3], m[2]);
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 3);

    e[1] = _mm_sha1nexte_epu32(e[1], m[3]);
    e[0] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[1], 3);

    // e[0] holds the state before the last four rounds, so this one instruction both derives the
    // final E and adds the saved one.
    e[0] = _mm_sha1nexte_epu32(e[0], eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e[0], 3));
}
