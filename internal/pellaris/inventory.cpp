/*
 * Discover runs one discoverer pass over the given paths and turns each server entry into an Agent
 * stored through Add. List and Count read the same map under a shared lock, so readers may run
 * while a pass adds entries.
 */
#include "internal/pellaris/inventory.h"

#include <mutex>

namespace orvel::pellaris {

base::Status Inventory::Discover(const base::Context& ctx, const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Error::New("inventory: no config paths provided");
  if (logger_.Enabled(base::LogLevel::kInfo)) {
    std::string list = "[";
    // For {"a", "b"} this gives "a b", logged as "[a b]".
    for (size_t i = 0; i < paths.size(); ++i) list += (i ? " " : "") + paths[i];
    logger_.Info("inventory: scanning for local agent configurations", {{"paths", list + "]"}});
  }
  // skipped_ is handed to every pass, so a file skipped again as before is not warned of again.
  for (agent::ServerEntry& e : agent::NewDiscoverer(paths, logger_, env_).Discover(ctx, &skipped_)) {
    logger_.Debug("inventory: discovered agent",
                  {{"name", e.name}, {"transport", e.transport}, {"source", e.source_file}});
    // The id and config_path read e.source_file before the last member moves it out, as the
    // members are set in order.
    Add(Agent{.id = e.name + ":" + e.source_file,
              .name = e.name,
              .config_path = e.source_file,
              .protocol = "mcp",
              .command = std::move(e.command),
              .url = std::move(e.url),
              .transport = std::move(e.transport),
              .env = std::move(e.env),
              .source_file = std::move(e.source_file)});
  }
  return {};
}

void Inventory::Add(Agent agent) {
  // Built outside the lock; replacing the pointer leaves copies already handed out by List alive
  // and unchanged.
  auto entry = std::make_shared<const Agent>(std::move(agent));
  std::unique_lock lock(mu_);
  agents_[entry->id] = std::move(entry);
}

std::vector<std::shared_ptr<const Agent>> Inventory::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const Agent>> out;
  out.reserve(agents_.size());
  for (const auto& [id, a] : agents_) out.push_back(a);
  return out;
}

size_t Inventory::Count() const {
  std::shared_lock lock(mu_);
  return agents_.size();
}

}  // namespace orvel::pellaris
