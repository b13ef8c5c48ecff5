// The Velkaro website service: one long-running process, configured by
// environment variables (a .env file in the working directory may supply
// them), serving HTTP until the listener fails or it is asked to stop.
//
//   velkaro-api                   serve
//   velkaro-api --check-config    report every problem of the settings and exit
//   velkaro-api migrate           apply the pending database migrations
//   velkaro-api migrate --status  list applied and pending migrations
//   velkaro-api hash-token        print the tokens-file hash of a staff token read on stdin
//   velkaro-api --version         print the version and source revision
#include <cstdio>
#include <string_view>

#include "admin/secret.hpp"
#include "app/build_info.hpp"
#include "app/check_config.hpp"
#include "app/schema.hpp"
#include "app/server.hpp"
#include "common/env.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "server/http_server.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("velkaro-api %s (%s)\n", app::kVersion, app::kRevision);
        return 0;
    }
    common::loadDotEnv(".env");
    if (argc > 1) {
        std::string_view arg = argv[1];
        if (argc == 2 && arg == "--check-config") return app::RunCheckConfig(stdout);
        if (argc == 2 && arg == "migrate") return app::RunMigrate(stdout, stderr);
        if (argc == 2 && arg == "hash-token") return admin::RunHashToken(stdin, stdout, stderr);
        if (argc == 3 && arg == "migrate" && std::string_view(argv[2]) == "--status") {
            return app::RunMigrateStatus(stdout, stderr);
        }
        bool help = argc == 2 && (arg == "--help" || arg == "-h");
        std::fprintf(help ? stdout : stderr,
                     "usage: velkaro-api [--check-config | migrate [--status] | hash-token | --version | --help]\n"
                     "  without arguments:  serve HTTP with the settings from the environment and .env\n"
                     "  --check-config:     check the settings, print every problem, exit 1 on any\n"
                     "  migrate:            apply the pending database migrations, one line each, exit 1 on a failure\n"
                     "  migrate --status:   list applied and pending migrations; exit 0 when none is pending, 3 when\n"
                     "                      one is\n"
                     "  hash-token:         read a staff token (24 bytes or more) on stdin, print the hash for\n"
                     "                      ADMIN_TOKENS_FILE\n"
                     "  --version:          print the version and the source revision\n"
                     "  --help:             this text\n");
        return help ? 0 : 2;
    }
    server::blockStopSignals();  // before the first thread: the log writer's
    metrics::SetBuildInfo(app::kVersion, app::kRevision);
    logging::InitLogs();
    return app::startServer();
}
