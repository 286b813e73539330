// pellwick, the SMS forwarder daemon.
#include "forwarder_main.h"

int main(int argc, char** argv) {
    return forwarder_main(argc, argv);
}
