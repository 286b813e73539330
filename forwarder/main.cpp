// pellwick, the SMS forwarder daemon.
#include "forwarder_main.h"

int main() {
    return forwarder_main();
}
