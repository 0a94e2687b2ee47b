#include "TDEngine/ui_people/face_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace Logic {
namespace {

using ordering = UI_Faces::ordering;

// Date texts this long or shorter go into the row as their bytes and their length; a longer
// one anywhere in the list makes the dates go in as ranks.
constexpr std::size_t packed_date_bytes = 15;

// Unsigned keys ordered as the signed values.
std::uint64_t signed_key(std::int64_t v) {
  return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
}
std::uint32_t signed_key(std::int32_t v) { return static_cast<std::uint32_t>(v) ^ 0x80000000u; }

// A key ordered as the float, -0 equal to 0.
std::uint32_t float_key(float f) {
  if (f == 0) f = 0;
  const auto bits = std::bit_cast<std::uint32_t>(f);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Ranks of texts in byte order, equal texts sharing one.
std::vector<std::uint32_t> text_ranks(const std::vector<std::string_view>& texts) {
  std::vector<std::uint32_t> by_text(texts.size());
  std::iota(by_text.begin(), by_text.end(), 0u);
  std::sort(by_text.begin(), by_text.end(),
            [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  std::vector<std::uint32_t> ranks(texts.size());
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < by_text.size(); ++i) {
    if (i > 0 && texts[by_text[i]] != texts[by_text[i - 1]]) ++rank;
    ranks[by_text[i]] = rank;
  }
  return ranks;
}

// Writes the fields of one row, each most significant bit first, into zeroed words.
class row_writer {
 public:
  explicit row_writer(std::uint64_t* row) : word_(row) {}

  // The low `bits` (1 to 64) of `v`, inverted when `invert`.
  void put(std::uint64_t v, unsigned bits, bool invert = false) {
    if (bits < 64) v &= (std::uint64_t{1} << bits) - 1;
    if (invert) v ^= bits < 64 ? (std::uint64_t{1} << bits) - 1 : ~std::uint64_t{0};
    while (bits > 0) {
      const unsigned take = std::min(64 - used_, bits);
      const std::uint64_t high = take == bits ? v : v >> (bits - take);
      *word_ |= take == 64 ? high : high << (64 - used_ - take);
      used_ += take;
      bits -= take;
      if (bits > 0) v &= (std::uint64_t{1} << bits) - 1;
      if (used_ == 64) {
        ++word_;
        used_ = 0;
      }
    }
  }

 private:
  std::uint64_t* word_;
  unsigned used_ = 0;
};

// The bits of a step's fields.
unsigned step_bits(ordering by, bool packed_dates) {
  switch (by) {
    case ordering::type:
    case ordering::confidence:
    case ordering::firstname:
    case ordering::lastname:
      return 32;
    case ordering::personid:
      return 64;
    case ordering::imagedate:
      return packed_dates ? 128 : 32;
    case ordering::cluster:
      return 32 + 32 + 64 + 64;
  }
  throw std::logic_error("unknown face ordering");
}

// The first 15 bytes of a text, zero-padded, then its length: compared as words, they order
// texts of up to 15 bytes as their bytes do.
void put_date(row_writer& w, std::string_view date, bool descending) {
  std::uint64_t high = 0, low = 0;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(date[i]));
    if (i < 8) {
      high |= byte << (56 - 8 * i);
    } else {
      low |= byte << (56 - 8 * (i - 8));
    }
  }
  low |= date.size();
  w.put(high, 64, descending);
  w.put(low, 64, descending);
}

void put_step(row_writer& w, const UI_Faces::order_step& step, const face_record& r,
              const std::uint32_t* date_rank) {
  const bool d = step.descending;
  switch (step.by) {
    case ordering::type:
      w.put(r.rank, 32, d);
      break;
    case ordering::confidence:
      w.put(float_key(r.confidence), 32, d);
      break;
    case ordering::personid:
      w.put(signed_key(r.person), 64, d);
      break;
    case ordering::firstname:
      w.put(r.first_name, 32, d);
      break;
    case ordering::lastname:
      w.put(r.last_name, 32, d);
      break;
    case ordering::imagedate:
      if (date_rank) {
        w.put(*date_rank, 32, d);
      } else {
        put_date(w, r.date, d);
      }
      break;
    case ordering::cluster:
      // Locked clusters keep their places in both directions; then larger clusters first.
      w.put(signed_key(r.lock_position), 32);
      w.put(~r.count(), 32, d);
      w.put(signed_key(r.cluster), 64, d);
      w.put(signed_key(r.face), 64, d);
      break;
  }
}

// The records' order: each record's row of K words (written by `write(i, row)`, its index
// then in the last word's low half), sorted.
template <std::size_t K, class Write>
std::vector<std::uint32_t> sorted_indexes(std::size_t n, const Write& write) {
  std::vector<std::array<std::uint64_t, K>> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    write(i, rows[i].data());
    rows[i][K - 1] |= i;
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(rows[i][K - 1]);
  return out;
}

template <class Write, std::size_t... K>
std::vector<std::uint32_t> sorted_indexes(std::size_t k, std::size_t n, const Write& write,
                                          std::index_sequence<K...>) {
  std::vector<std::uint32_t> out;
  ((k == K + 1 ? (out = sorted_indexes<K + 1>(n, write), true) : false) || ...);
  return out;
}

}  // namespace

std::vector<std::uint32_t> name_ranks(const std::vector<std::string_view>& names) {
  std::vector<std::uint32_t> ranks = text_ranks(names);
  // The empty name, when there is one, ranked first.
  const bool empty_listed =
      std::any_of(names.begin(), names.end(), [](std::string_view n) { return n.empty(); });
  for (std::size_t i = 0; i < names.size(); ++i)
    ranks[i] = names[i].empty() ? no_name : ranks[i] - empty_listed;
  return ranks;
}

void sort_faces(const std::vector<UI_Faces::order_step>& chain, std::vector<face_record>& records) {
  const std::size_t n = records.size();
  const bool packed_dates = std::all_of(records.begin(), records.end(), [](const face_record& r) {
    return r.date.size() <= packed_date_bytes;
  });
  std::vector<std::uint32_t> date_ranks;
  const bool by_date = std::any_of(chain.begin(), chain.end(),
                                   [](const auto& s) { return s.by == ordering::imagedate; });
  if (by_date && !packed_dates) {
    std::vector<std::string_view> dates(n);
    for (std::size_t i = 0; i < n; ++i) dates[i] = records[i].date;
    date_ranks = text_ranks(dates);
  }

  // The fields, then the index in the low half of the last word.
  unsigned bits = 0;
  for (const UI_Faces::order_step& step : chain) bits += step_bits(step.by, packed_dates);
  constexpr std::size_t most_words = 9;
  const std::size_t k = (bits + 32 + 63) / 64;
  if (k > most_words) throw std::logic_error("face ordering chain too long");
  const auto write = [&](std::size_t i, std::uint64_t* row) {
    row_writer w(row);
    for (const UI_Faces::order_step& step : chain)
      put_step(w, step, records[i], date_ranks.empty() ? nullptr : &date_ranks[i]);
  };
  const std::vector<std::uint32_t> order =
      sorted_indexes(k, n, write, std::make_index_sequence<most_words>());
  std::vector<face_record> sorted;
  sorted.reserve(n);
  for (const std::uint32_t i : order) sorted.push_back(records[i]);
  records = std::move(sorted);
}

}  // namespace Logic
