// pellwick's start-up: lock, settings, their check, the cache, the AT port;
// then the polling cycle without end. The fixed paths of the daemon live here.
#pragma once

// Exit status 0 whenever it returns, which it does only when start-up fails.
int forwarder_main();
