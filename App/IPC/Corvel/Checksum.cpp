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
// carries the 16-bit one in its low half. Needs len >= 64, a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldX25(const unsigned char* buf, size_t len,
                                                          uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x19a3c, 0x14ff2};
  alignas(16) static const uint64_t k3k4[] = {0x8e10, 0x189ae};
  alignas(16) static const uint64_t k5k0[] = {0x114aa, 0};
  alignas(16) static const uint64_t poly[] = {0x10811, 0x11c581911};
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
  x1 = _mm_loadu_si128((const __m128i*)(buf + 0x00));
  x2 = _mm_loadu_si128((const __m128i*)(buf + 0x10));
  x3 = _mm_loadu_si128((const __m128i*)(buf + 0x20));
  x4 = _mm_loadu_si128((const __m128i*)(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(crc)));
  x0 = _mm_load_si128((const __m128i*)k1k2);
  buf += 64;
  len -= 64;
  while (len >= 64) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    y5 = _mm_loadu_si128((const __m128i*)(buf + 0x00));
    y6 = _mm_loadu_si128((const __m128i*)(buf + 0x10));
    y7 = _mm_loadu_si128((const __m128i*)(buf + 0x20));
    y8 = _mm_loadu_si128((const __m128i*)(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }
  x0 = _mm_load_si128((const __m128i*)k3k4);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
  while (len >= 16) {
    x2 = _mm_loadu_si128((const __m128i*)buf);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }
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
#endif

}  // namespace

quint16 Checksum(const char* data, qint64 size) { return ChecksumOn(0, data, size); }

quint16 ChecksumOn(quint16 checksumOfHead, const char* data, qint64 size) {
  const auto* bytes = reinterpret_cast<const uchar*>(data);
  quint32 crc = static_cast<quint16>(~checksumOfHead);
#if defined(CORVEL_CRC_CLMUL)
  static const bool haveClmul =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  if (size >= 64 && haveClmul) {
    const qint64 bulk = size & ~qint64(15);
    crc = FoldX25(bytes, size_t(bulk), crc);
    bytes += bulk;
    size -= bulk;
  }
#endif
  for (; size >= crcSlices; size -= crcSlices, bytes += crcSlices) {
    crc = CrcOfWord(qFromLittleEndian<quint64>(bytes) ^ crc, 8) ^
          CrcOfWord(qFromLittleEndian<quint64>(bytes + 8), 0);
  }
  for (; size > 0; --size, ++bytes) crc = (crc >> 8) ^ crcTables.table[0][(crc ^ *bytes) & 0xFF];
  return static_cast<quint16>(~crc);
}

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
