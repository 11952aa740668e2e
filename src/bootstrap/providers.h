/*
 * Declares the provider keys for app directories and the log path resolver, both read during
 * start-up.
 */
#pragma once
#include <string>

#include "core/directories/app_directories.h"
#include "core/logger/log_repository.h"
#include "core/state/state_container.h"

namespace vexmora::bootstrap {

extern const ProviderKey<AppDirectories> appDirectoriesProvider;
extern const ProviderKey<logging::LogPathResolver> logPathResolverProvider;

}  // namespace vexmora::bootstrap
