/*
 * Stores capabilities under their own names and answers lookups, filtered copies and listings;
 * copies share the capability objects.
 */
#include "host/registries/capability.hpp"

namespace zorv::host {

void CapabilityRegistry::register_capability(std::shared_ptr<Capability> capability) {
  // The name is copied out before the pointer is moved, since it is read from the capability
  // itself.
  std::string name(capability->name());
  map_.insert_or_assign(std::move(name), std::move(capability));
}

std::shared_ptr<Capability> CapabilityRegistry::get(std::string_view name) const {
  const auto it = map_.find(std::string(name));
  // An unregistered name gives null, which callers must check.
  return it == map_.end() ? nullptr : it->second;
}

CapabilityRegistry CapabilityRegistry::subset(const std::optional<std::set<std::string>>& allow) const {
  // Without a set the whole registry is copied. An empty set gives an empty registry, and allowed
  // names that are not registered are skipped.
  if (!allow) return *this;
  CapabilityRegistry filtered;
  for (const auto& [name, capability] : map_) {
    if (allow->contains(name)) filtered.map_.emplace(name, capability);
  }
  return filtered;
}

std::vector<core::ToolSchema> CapabilityRegistry::schemas() const {
  std::vector<core::ToolSchema> schemas;
  schemas.reserve(map_.size());
  for (const auto& [name, capability] : map_) schemas.push_back(capability->schema());
  return schemas;
}

std::vector<std::string> CapabilityRegistry::background_names() const {
  std::vector<std::string> names;
  for (const auto& [name, capability] : map_) {
    // The listed name is the capability's own, which is the key register_capability stored it
    // under.
    if (capability->runs_in_background()) names.emplace_back(capability->name());
  }
  return names;
}

std::vector<std::string> CapabilityRegistry::permissioned_names() const {
  std::vector<std::string> names;
  for (const auto& [name, capability] : map_) {
    if (capability->requires_permission()) names.emplace_back(capability->name());
  }
  return names;
}

}  // namespace zorv::host
