// Package-level state shared by routes.cpp and start.cpp.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "microservices/metadata/api/mrest/mrest.h"

namespace mrest::internal {

struct State {
  std::mutex mu;
  std::shared_ptr<HTTPRest> def;         // guarded by mu: the first HTTPRest made
  std::shared_ptr<rest::Server> server;  // guarded by mu: the API server while Do runs
  bool shut = false;                     // guarded by mu: Shutdown was called
};
State& St();

// The default HTTPRest, nullptr when none was made.
std::shared_ptr<HTTPRest> Default();

rest::Routes routesInit();

// True for the paths of routes whose handlers run store tasks (every route
// but isalive and initdb).
bool RunsStoreTasks(std::string_view path);
// True for the path of initdb.
bool Reinitialises(std::string_view path);

}  // namespace mrest::internal
