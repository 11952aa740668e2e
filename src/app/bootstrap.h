/*
 * Declares the process entry point, which returns the exit code.
 */
#pragma once

namespace vexmora::bootstrap {
int runApplication(int argc, char** argv);
}
