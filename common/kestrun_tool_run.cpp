/*
 * Runs a program on the caller's thread; the name is read beforehand so a failure line can show
 * it, or <null>.
 */
#include "common/kestrun_tool_run.h"

#include <exception>
#include <iostream>

#include "common/kestrun_main_base.h"

int kestrun_tool_run(std::shared_ptr<KestrunMainBase> program) {
    auto name = program->getProgram();
    try {
        program->run();
        return program->getExitCode();
    } catch (const std::exception& e) {
        std::cerr << (name ? *name : std::string("<null>")) << " main run failed " << e.what();
        throw;
    }
}
