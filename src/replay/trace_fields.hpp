#pragma once
// The written form of a trace file, field by field, in the form of core/wire/fields.hpp: the
// trace writer and reader both walk these tables.

#include <string_view>
#include <tuple>

#include "core/wire/fields.hpp"
#include "replay/trace.hpp"

namespace zorv::core::wire {

template <>
struct FieldsOf<replay::TraceMeta> {
  using M = replay::TraceMeta;
  static constexpr std::string_view name = "TraceMeta";
  static constexpr auto fields =
      std::tuple{field("codename", &M::codename), field("format_version", &M::format_version),
                 field("created_at", &M::created_at)};
};

template <>
struct FieldsOf<replay::BlobRef> {
  using B = replay::BlobRef;
  static constexpr std::string_view name = "BlobRef";
  static constexpr auto fields = std::tuple{field("hash", &B::hash), field("len", &B::len), field("media", &B::media)};
};

template <>
struct FieldsOf<replay::BlobManifest> {
  static constexpr std::string_view name = "BlobManifest";
  static constexpr auto fields = std::tuple{field("refs", &replay::BlobManifest::refs)};
};

// The whole file. Its reader follows the names here but reads member by member: the meta member
// decides whether the rest can be read at all, and a null policy is a policy.
template <>
struct FieldsOf<replay::Trace> {
  using T = replay::Trace;
  static constexpr std::string_view name = "Trace";
  static constexpr auto fields = std::tuple{field("meta", &T::meta), field("events", &T::events), field("log", &T::log),
                                            field("blobs", &T::blobs), field("policy", &T::policy, Absent::Omitted)};
};

}  // namespace zorv::core::wire
