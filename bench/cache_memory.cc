// bench-cache-memory: what the DNS answer cache really holds against what it
// counts. It fills a cache of the default size with answers just under the
// largest share one answer may take, each decoded from a reply whose records
// name their owner by a compression pointer to a long question name (the
// cheapest way for a hostile zone to make a large answer), then prints the
// bytes the cache counts, the bytes the allocator reports in use
// (mallinfo2) and the growth of the resident set, each against the byte
// budget. Run it directly; it asks no network.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dns/answer_cache.h"
#include "dns/message.h"
#include "process_cpu.h"

namespace tessvane::bench {
namespace {

void put_u16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A reply for TXT at "<tag>.<long name>" with count records, each owned by a
// pointer to the question name and holding a 1-byte TXT string.
std::string hostile_reply(unsigned tag, unsigned count) {
  std::string name;
  name += static_cast<char>(8);
  char label[9];
  std::snprintf(label, sizeof label, "t%07u", tag);
  name += label;
  for (int i = 0; i < 4; ++i) {
    name += static_cast<char>(59);
    name += std::string(59, static_cast<char>('a' + i));
  }
  name += '\0';
  std::string out;
  put_u16(out, 1);
  put_u16(out, 0x8180);
  put_u16(out, 1);
  put_u16(out, count);
  put_u16(out, 0);
  put_u16(out, 0);
  out += name;
  put_u16(out, kTypeTxt);
  put_u16(out, 1);
  for (unsigned i = 0; i < count; ++i) {
    put_u16(out, 0xC00C);
    put_u16(out, kTypeTxt);
    put_u16(out, 1);
    put_u16(out, 0);
    put_u16(out, 3600);
    put_u16(out, 2);
    out.push_back(1);
    out.push_back('x');
  }
  return out;
}

std::uint64_t allocated() {
  return mallinfo2().uordblks;
}

}  // namespace
}  // namespace tessvane::bench

int main() {
  using namespace tessvane;
  using namespace tessvane::bench;
  AnswerCache cache;
  // Records per answer: as many as stay just under the largest share.
  const auto probe = decode_response(as_bytes(hostile_reply(0, 1)));
  if (!probe) return 1;
  const std::uint64_t one = entry_bytes(cache_key(probe->records[0].name, kTypeTxt),
                                        RecordList(probe->records));
  unsigned count = 1;
  for (;;) {
    auto decoded = decode_response(as_bytes(hostile_reply(0, count + 16)));
    if (!decoded) return 1;
    const std::string key = cache_key(decoded->records[0].name, kTypeTxt);
    if (entry_bytes(key, RecordList(std::move(decoded->records))) > cache.max_entry_bytes()) break;
    count += 16;
  }
  const std::uint64_t rss_before = process_rss_kb(::getpid()).value_or(0);
  const std::uint64_t heap_before = allocated();
  for (unsigned tag = 1; tag <= 64; ++tag) {
    auto decoded = decode_response(as_bytes(hostile_reply(tag, count)));
    if (!decoded) return 1;
    const std::string owner = decoded->records[0].name;
    cache.store_positive(owner, kTypeTxt, RecordList(std::move(decoded->records)));
  }
  const std::uint64_t heap_after = allocated();
  const std::uint64_t rss_after = process_rss_kb(::getpid()).value_or(0);
  const double budget = static_cast<double>(cache.byte_budget());
  std::printf("records_per_answer=%u one_record_entry=%llu entries=%zu budget=%llu "
              "counted=%llu heap_in_use=%llu heap_ratio=%.2f rss_growth=%llu rss_ratio=%.2f\n",
              count, static_cast<unsigned long long>(one), cache.size(),
              static_cast<unsigned long long>(cache.byte_budget()),
              static_cast<unsigned long long>(cache.bytes()),
              static_cast<unsigned long long>(heap_after - heap_before),
              static_cast<double>(heap_after - heap_before) / budget,
              static_cast<unsigned long long>((rss_after - rss_before) * 1024),
              static_cast<double>((rss_after - rss_before) * 1024) / budget);
  return 0;
}
