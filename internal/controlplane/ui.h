// The folder "ui" compiled into the daemon (names "ui/index.html", ...).
#pragma once

#include <span>

#include "internal/httpserver/content.h"

namespace orvel::controlplane {

std::span<const httpserver::EmbeddedFile> UIFiles();

}  // namespace orvel::controlplane
