#include "server_config.h"

namespace {

server_config g_config;

}  // namespace

const server_config& config() {
    return g_config;
}
server_config& config_for_startup() {
    return g_config;
}
