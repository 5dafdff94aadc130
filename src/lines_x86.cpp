// The cents of four salaries at a time in AVX2 registers, on x86-64 CPUs
// that have it; the same cents as listing::centsof() gives, bit for bit.
// Only the functions marked for AVX2 use it, and they run only where the CPU
// says it has it: the rest of the program runs on any x86-64.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "lines.hpp"

namespace lines {

namespace {

// eight() of each of four numbers below 10^8, one in each 64-bit lane, in
// the same steps: a lane's products never reach the next lane, so 32- and
// 16-bit multiplies do what eight()'s 64-bit ones do.
__attribute__((target("avx2"), always_inline)) inline __m256i eights(__m256i v) {
    // v / 10^4 for v < 10^8: v * ceil(2^40 / 10^4) >> 40
    __m256i hi = _mm256_srli_epi64(_mm256_mul_epu32(v, _mm256_set1_epi64x(109951163)), 40);
    __m256i lo = _mm256_sub_epi32(v, _mm256_mullo_epi32(hi, _mm256_set1_epi32(10000)));
    __m256i w = _mm256_or_si256(hi, _mm256_slli_epi64(lo, 32));
    __m256i q = _mm256_srli_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(10486)), 20);
    w = _mm256_or_si256(q, _mm256_slli_epi32(_mm256_sub_epi32(w, _mm256_mullo_epi32(q, _mm256_set1_epi32(100))), 16));
    q = _mm256_srli_epi16(_mm256_mullo_epi16(w, _mm256_set1_epi16(103)), 10);
    w = _mm256_or_si256(q, _mm256_slli_epi16(_mm256_sub_epi16(w, _mm256_mullo_epi16(q, _mm256_set1_epi16(10))), 8));
    return _mm256_or_si256(w, _mm256_set1_epi8(0x30));
}

// The cents of r[0, 4): |bs| * 100 is exact in a double, and rounding it in
// the current mode is what printf does. The quotient by 10^8 is taken by a
// multiply, and the remainder shows where it is one short.
__attribute__((target("avx2"), always_inline)) inline void four(const records::employee* r, listing::cents* c) {
    __m128 f = _mm_setr_ps(r[0].bs, r[1].bs, r[2].bs, r[3].bs);
    __m256d x = _mm256_mul_pd(_mm256_cvtps_pd(f), _mm256_set1_pd(100.0));
    x = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    // the others (10^16 or more, no number) take centsof()'s own way
    __m256d ok = _mm256_cmp_pd(x, _mm256_set1_pd(1e16), _CMP_LT_OQ);
    x = _mm256_round_pd(_mm256_and_pd(x, ok), _MM_FROUND_CUR_DIRECTION);
    __m256d e8 = _mm256_set1_pd(1e8), one = _mm256_set1_pd(1.0);
    // x * 10^-8, rounded, may reach a multiple of 10^8 from below only
    // where x is within 2^-52 of it; such an x is 4.5 * 10^15 or more, 100
    // times a float spaced 2^22 or more apart, and no nearer than 6400. It
    // may fall short of one that x is: the remainder is then 10^8.
    __m256d q = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1e-8)), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m256d rem = _mm256_sub_pd(x, _mm256_mul_pd(q, e8));  // exact: q * 10^8 < 2^54 with 8 zero bits
    __m256d over = _mm256_cmp_pd(rem, e8, _CMP_GE_OQ);
    q = _mm256_add_pd(q, _mm256_and_pd(over, one));
    rem = _mm256_sub_pd(rem, _mm256_and_pd(over, e8));
    __m128i qi = _mm256_cvttpd_epi32(q), ri = _mm256_cvttpd_epi32(rem);
    alignas(32) std::uint64_t hi[4], lo[4];
    alignas(16) std::uint32_t qs[4], rs[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(hi), eights(_mm256_cvtepu32_epi64(qi)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lo), eights(_mm256_cvtepu32_epi64(ri)));
    _mm_store_si128(reinterpret_cast<__m128i*>(qs), qi);
    _mm_store_si128(reinterpret_cast<__m128i*>(rs), ri);
    int fine = _mm256_movemask_pd(ok);
    for (int i = 0; i < 4; ++i) {
        std::uint64_t v = std::uint64_t{qs[i]} * 100000000 + rs[i];
        c[i] = fine >> i & 1 ? listing::cents{{hi[i], lo[i]}, std::max(digits::count(v), 3)}
                             : listing::centsof(r[i].bs);
    }
}

__attribute__((target("avx2"))) void wide(const records::employee* r, std::size_t n, listing::cents* c) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) four(r + i, c + i);
    plain(r + i, n - i, c + i);
}

}  // namespace

centsway vector() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? wide : nullptr;
}

const char* vectorname() { return vector() ? "avx2" : "none"; }

}  // namespace lines
