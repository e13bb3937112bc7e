#include "Checksum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CORVEL_CRC_CLMUL 1
#endif

#include <QtEndian>

namespace Kestro {
namespace Corvel {

namespace {

// CRC-16/X-25 (reflected 0x1021), sixteen bytes per step: table k gives the
// effect of a byte that still has k more bytes to pass through the register.
constexpr int crcSlices = 16;

struct CrcTables {
  quint16 table[crcSlices][256];
};

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (int i = 0; i < 256; ++i) {
    quint16 crc = static_cast<quint16>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<quint16>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    tables.table[0][i] = crc;
  }
  for (int k = 1; k < crcSlices; ++k) {
    for (int i = 0; i < 256; ++i) {
      const quint16 previous = tables.table[k - 1][i];
      tables.table[k][i] = static_cast<quint16>((previous >> 8) ^ tables.table[0][previous & 0xFF]);
    }
  }
  return tables;
}

constexpr CrcTables crcTables = MakeCrcTables();

// The eight bytes of word, the first of which has `last` + 7 bytes after it.
inline quint32 CrcOfWord(quint64 word, int last) {
  const auto& t = crcTables.table;
  return t[last + 7][word & 0xFF] ^ t[last + 6][(word >> 8) & 0xFF] ^
         t[last + 5][(word >> 16) & 0xFF] ^ t[last + 4][(word >> 24) & 0xFF] ^
         t[last + 3][(word >> 32) & 0xFF] ^ t[last + 2][(word >> 40) & 0xFF] ^
         t[last + 1][(word >> 48) & 0xFF] ^ t[last][word >> 56];
}

#if defined(CORVEL_CRC_CLMUL)
// CRC-16/X-25 by carry-less multiplication: the CRC-32 folding of the
// reflected domain run with the polynomial P(x)*x^16, whose 32-bit remainder
// carries the 16-bit one in its low half. A 128-bit lane moves n bits on as
// its low half times FoldConstant(n + 32) and its high half times
// FoldConstant(n - 32).
constexpr uint64_t foldPolynomial = uint64_t(0x11021) << 16;

// x^n mod P(x)*x^16, bit-reflected and shifted as the reflected folding takes it.
constexpr uint64_t FoldConstant(int n) {
  uint64_t remainder = 1;
  for (int i = 0; i < n; ++i) {
    remainder <<= 1;
    if (remainder >> 32) remainder ^= foldPolynomial;
  }
  uint64_t reflected = 0;
  for (int bit = 0; bit < 32; ++bit) reflected |= ((remainder >> bit) & 1) << (31 - bit);
  return reflected << 1;
}

// The constants of the 64-byte step, as first written out.
static_assert(FoldConstant(4 * 128 + 32) == 0x19a3c && FoldConstant(4 * 128 - 32) == 0x14ff2, "");

#define CORVEL_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
#define CORVEL_WIDE_FOLD_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

// A 16-byte lane of the register moved on by the distance k was made for,
// added to the next bytes.
CORVEL_FOLD_TARGET inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
      next);
}

// The register held as four consecutive lanes, then len (< 64, a multiple of
// 16) more bytes at buf, down to the 32-bit remainder.
CORVEL_FOLD_TARGET uint32_t Reduce(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                   const unsigned char* buf, size_t len) {
  alignas(16) static const uint64_t k3k4[] = {FoldConstant(128 + 32), FoldConstant(128 - 32)};
  alignas(16) static const uint64_t k5k0[] = {FoldConstant(64), 0};
  alignas(16) static const uint64_t poly[] = {0x10811, 0x11c581911};
  __m128i x0 = _mm_load_si128((const __m128i*)k3k4);
  x1 = Fold(x1, x0, x2);
  x1 = Fold(x1, x0, x3);
  x1 = Fold(x1, x0, x4);
  for (; len >= 16; buf += 16, len -= 16) x1 = Fold(x1, x0, _mm_loadu_si128((const __m128i*)buf));
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64((const __m128i*)k5k0);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_load_si128((const __m128i*)poly);
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return uint32_t(_mm_extract_epi32(x1, 1));
}

// Four lanes of 128 bits in flight, 64 bytes a step. Needs len >= 64, a
// multiple of 16.
CORVEL_FOLD_TARGET uint32_t FoldX25(const unsigned char* buf, size_t len, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {FoldConstant(512 + 32), FoldConstant(512 - 32)};
  __m128i x1 = _mm_loadu_si128((const __m128i*)(buf + 0x00));
  __m128i x2 = _mm_loadu_si128((const __m128i*)(buf + 0x10));
  __m128i x3 = _mm_loadu_si128((const __m128i*)(buf + 0x20));
  __m128i x4 = _mm_loadu_si128((const __m128i*)(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
  const __m128i x0 = _mm_load_si128((const __m128i*)k1k2);
  for (buf += 64, len -= 64; len >= 64; buf += 64, len -= 64) {
    x1 = Fold(x1, x0, _mm_loadu_si128((const __m128i*)(buf + 0x00)));
    x2 = Fold(x2, x0, _mm_loadu_si128((const __m128i*)(buf + 0x10)));
    x3 = Fold(x3, x0, _mm_loadu_si128((const __m128i*)(buf + 0x20)));
    x4 = Fold(x4, x0, _mm_loadu_si128((const __m128i*)(buf + 0x30)));
  }
  return Reduce(x1, x2, x3, x4, buf, len);
}

// Sixteen lanes in four 512-bit registers, 256 bytes a step; the same
// constants, one pair per lane.
CORVEL_WIDE_FOLD_TARGET inline __m512i Broadcast(uint64_t low, uint64_t high) {
  const auto l = static_cast<long long>(low), h = static_cast<long long>(high);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

CORVEL_WIDE_FOLD_TARGET inline __m512i Fold(__m512i lanes, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, k, 0x11), next, 0x96);
}

CORVEL_WIDE_FOLD_TARGET inline __m512i Fold(__m512i lanes, __m512i k, const unsigned char* next) {
  return Fold(lanes, k, _mm512_loadu_si512(next));
}

// Needs len >= 256, a multiple of 16.
CORVEL_WIDE_FOLD_TARGET uint32_t WideFoldX25(const unsigned char* buf, size_t len, uint32_t crc) {
  const __m512i by256 = Broadcast(FoldConstant(2048 + 32), FoldConstant(2048 - 32));
  const __m512i by64 = Broadcast(FoldConstant(512 + 32), FoldConstant(512 - 32));
  __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(buf),
                                _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(crc))));
  __m512i z1 = _mm512_loadu_si512(buf + 64);
  __m512i z2 = _mm512_loadu_si512(buf + 128);
  __m512i z3 = _mm512_loadu_si512(buf + 192);
  for (buf += 256, len -= 256; len >= 256; buf += 256, len -= 256) {
    z0 = Fold(z0, by256, buf);
    z1 = Fold(z1, by256, buf + 64);
    z2 = Fold(z2, by256, buf + 128);
    z3 = Fold(z3, by256, buf + 192);
  }
  z0 = Fold(Fold(Fold(z0, by64, z1), by64, z2), by64, z3);
  for (; len >= 64; buf += 64, len -= 64) z0 = Fold(z0, by64, buf);
  // Through memory: GCC's lane extraction warns of its own undefined operand.
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, z0);
  return Reduce(lanes[0], lanes[1], lanes[2], lanes[3], buf, len);
}
#endif

quint32 TablesX25(const uchar* bytes, qint64 size, quint32 crc) {
  for (; size >= crcSlices; size -= crcSlices, bytes += crcSlices) {
    crc = CrcOfWord(qFromLittleEndian<quint64>(bytes) ^ crc, 8) ^
          CrcOfWord(qFromLittleEndian<quint64>(bytes + 8), 0);
  }
  for (; size > 0; --size, ++bytes) crc = (crc >> 8) ^ crcTables.table[0][(crc ^ *bytes) & 0xFF];
  return crc;
}

ChecksumPath FastestPath() {
#if defined(CORVEL_CRC_CLMUL)
  __builtin_cpu_init();
  const bool folding = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  // AVX-512 counts as supported only where the system saves its registers.
  if (folding && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("vpclmulqdq"))
    return ChecksumPath::WideFolding;
  if (folding) return ChecksumPath::Folding;
#endif
  return ChecksumPath::Tables;
}

ChecksumPath Fastest() {
  static const ChecksumPath path = FastestPath();
  return path;
}

}  // namespace

bool Supports(ChecksumPath path) { return path <= Fastest(); }

quint16 ChecksumOn(ChecksumPath path, quint16 checksumOfHead, const char* data, qint64 size) {
  const auto* bytes = reinterpret_cast<const uchar*>(data);
  quint32 crc = static_cast<quint16>(~checksumOfHead);
#if defined(CORVEL_CRC_CLMUL)
  const qint64 bulk = size & ~qint64(15);
  const bool wide = path == ChecksumPath::WideFolding && bulk >= 256;
  if (wide || (path != ChecksumPath::Tables && bulk >= 64)) {
    crc = wide ? WideFoldX25(bytes, size_t(bulk), crc) : FoldX25(bytes, size_t(bulk), crc);
    bytes += bulk;
    size -= bulk;
  }
#else
  (void)path;
#endif
  return static_cast<quint16>(~TablesX25(bytes, size, crc));
}

quint16 ChecksumOn(quint16 checksumOfHead, const char* data, qint64 size) {
  return ChecksumOn(Fastest(), checksumOfHead, data, size);
}

quint16 Checksum(const char* data, qint64 size) { return ChecksumOn(0, data, size); }

namespace {

// The register's passage through zero bytes is a linear map of its 16 bits:
// one map per power of two, as the images of the 16 unit vectors.
struct ZeroBytesMaps {
  quint16 map[64][16];
};

quint16 Apply(const quint16 (&map)[16], quint16 state) {
  quint16 result = 0;
  for (int bit = 0; state != 0; ++bit, state >>= 1)
    if (state & 1) result ^= map[bit];
  return result;
}

ZeroBytesMaps MakeZeroBytesMaps() {
  ZeroBytesMaps maps{};
  for (int bit = 0; bit < 16; ++bit) {
    const quint16 unit = static_cast<quint16>(1u << bit);
    maps.map[0][bit] = static_cast<quint16>((unit >> 8) ^ crcTables.table[0][unit & 0xFF]);
  }
  for (int k = 1; k < 64; ++k)
    for (int bit = 0; bit < 16; ++bit)
      maps.map[k][bit] = Apply(maps.map[k - 1], maps.map[k - 1][bit]);
  return maps;
}

// The register after count zero bytes, from state.
quint16 PassZeroBytes(quint16 state, qint64 count) {
  static const ZeroBytesMaps maps = MakeZeroBytesMaps();
  for (int k = 0; count != 0; ++k, count >>= 1)
    if (count & 1) state = Apply(maps.map[k], state);
  return state;
}

}  // namespace

// With the register's start and final inversion, Checksum(h + t) is
// ~(Z(R(h)) ^ L(t)), where R(h) is the register after h, Z the passage
// through |t| zero bytes and L(t) the tail's own linear share. Two heads
// before the same tail thus differ by Z(R(old) ^ R(new)).
quint16 ChecksumWithNewHead(quint16 withOldHead, const char* oldHead, qint64 oldHeadSize,
                            const char* newHead, qint64 newHeadSize, qint64 tailSize) {
  const quint16 oldRegister = static_cast<quint16>(~Checksum(oldHead, oldHeadSize));
  const quint16 newRegister = static_cast<quint16>(~Checksum(newHead, newHeadSize));
  return static_cast<quint16>(withOldHead ^ PassZeroBytes(oldRegister ^ newRegister, tailSize));
}

}  // namespace Corvel
}  // namespace Kestro
