#include <algorithm>

#include "korvane/core/community.hpp"

namespace korvane::core {

namespace {

// (position, id) orders every list completely since ids are unique, so an unstable sort
// gives the same order as a stable one, without the stable sort's buffer.
template <class T, class IdOf>
void sort_for_display(std::vector<std::reference_wrapper<const T>>& list, IdOf id_of) {
  if (list.size() < 2) return;
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    if (a.position != b.position) return a.position < b.position;
    return id_of(a) < id_of(b);
  });
}

}  // namespace

std::vector<std::reference_wrapper<const ChannelInfo>> Community::channels_in(std::optional<CategoryId> category) const {
  std::vector<std::reference_wrapper<const ChannelInfo>> out;
  for (const auto& [id, info] : channels)
    if (info.channel.category == category) out.emplace_back(info);
  sort_for_display(out, [](const ChannelInfo& c) { return c.channel.id; });
  return out;
}

std::vector<std::reference_wrapper<const Category>> Community::sorted_categories() const {
  std::vector<std::reference_wrapper<const Category>> out;
  out.reserve(categories.size());
  for (const auto& [id, category] : categories) out.emplace_back(category);
  sort_for_display(out, [](const Category& c) { return c.id; });
  return out;
}

}  // namespace korvane::core
