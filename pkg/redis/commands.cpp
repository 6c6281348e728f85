#include "pkg/redis/commands.h"

#include "lib/base/format.h"
#include "pkg/redis/cluster.h"

namespace pkg::redis {

using lib::base::Error;
using lib::base::Result;

Result<std::shared_ptr<Commands>> Connect(Options options) {
  // Database 0 for the question: a cluster node refuses SELECT on every new connection.
  Options probeOptions = options;
  probeOptions.DB = 0;
  probeOptions.PoolSize = 1;
  Redis probe(std::move(probeOptions));
  Pipeline info;
  info.Add({"INFO", "cluster"});
  auto replies = probe.Exec(info);
  if (!replies.Ok()) {
    return replies.Err();  // the server cannot be reached, or refused the password
  }
  // A server that does not answer INFO (renamed or forbidden) is taken for a single one.
  const bool cluster = replies->size() == 1 && replies->front().Ok() &&
                       replies->front()->Str.find("cluster_enabled:1") != std::string::npos;
  if (!cluster) {
    return std::shared_ptr<Commands>(std::make_shared<Standalone>(std::move(options)));
  }
  if (options.DB != 0) {
    return Error(lib::base::Sprintf(
        "redis.db is %d, but %s is a Redis Cluster node and a cluster has only database 0",
        options.DB, options.Addr));
  }
  return std::shared_ptr<Commands>(std::make_shared<Cluster>(std::move(options)));
}

}  // namespace pkg::redis
