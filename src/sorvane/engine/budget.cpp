#include "sorvane/engine/budget.h"

#include <algorithm>
#include <type_traits>

#include "sorvane/runs/runs.h"

namespace sorvane {
namespace {

bool Finished(const Run& r) { return !runs::Pending(r.state); }

template <class T>
constexpr bool kScalar = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Time> ||
                         std::is_same_v<T, json::Json> || std::is_same_v<T, json::Raw>;

struct Counter {
  size_t n = 0;
  template <class F>
  void operator()(const char*, const F& value, json::Omit = json::Omit::Never) {
    Count(value);
  }
  template <class T>
  void Count(const T& v) {
    if constexpr (json::is_optional<T>::value) {
      // An optional time or number set in place is no new record.
      if (v && !kScalar<typename T::value_type>) {
        n++;
        Count(*v);
      }
    } else if constexpr (json::is_list<T>::value || json::is_vector<T>::value) {
      for (const auto& e : v) {
        n++;
        Count(e);
      }
    } else if constexpr (json::is_map<T>::value) {
      for (const auto& [k, e] : v) {
        n++;
        Count(e);
      }
    } else if constexpr (!kScalar<T>) {
      T::describe(v, *this);
    }
  }
};

}  // namespace

int64_t OutputRoom(const State& s, const std::vector<std::string>& live) {
  int64_t room = 0;
  for (const auto& r : s.runs)
    if (r.state == "queued") room += kOutputRoom;
  for (const auto& id : live) {
    for (const auto& r : s.runs) {
      if (r.id != id) continue;
      room += std::max<int64_t>(0, kOutputRoom - static_cast<int64_t>(json::EncodedSize(r.output)));
      break;
    }
  }
  return room;
}

int64_t Judged(const State& s, int64_t encoded_size, const std::vector<std::string>& live) {
  return encoded_size + OutputRoom(s, live) + kStateSlack;
}

size_t RecordCount(const State& s) {
  Counter c;
  State::describe(s, c);
  return c.n;
}

std::optional<int64_t> MakeRoom(State& s, int64_t size, int64_t need, int64_t limit) {
  if (size + need <= limit) return size;
  // Oldest first: the list is in creation order.
  std::vector<size_t> drop;
  int64_t freed = 0;
  size_t left = s.runs.size();
  for (size_t i = 0; i < s.runs.size() && size - freed + need > limit; i++) {
    if (!Finished(s.runs[i])) continue;
    // The run and the comma that separated it from a neighbour.
    freed += static_cast<int64_t>(json::Marshal(s.runs[i]).size()) + (left > 1 ? 1 : 0);
    left--;
    drop.push_back(i);
  }
  if (size - freed + need > limit) return std::nullopt;
  auto& items = s.runs.items();
  for (auto it = drop.rbegin(); it != drop.rend(); ++it) items.erase(items.begin() + static_cast<long>(*it));
  return size - freed;
}

}  // namespace sorvane
