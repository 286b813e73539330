// The smallest program built like the shipped ones, for the footprint's
// floor. The text comes from the command line so that nothing is folded away.
#include <cstdio>
#ifdef FLOOR_CXX_RUNTIME
#include <string>
#endif

int main(int argc, char** argv) {
#ifdef FLOOR_CXX_RUNTIME
    std::string text = argc > 1 ? argv[1] : "hello";
    text += "\n";
    return std::fputs(text.c_str(), stdout) < 0 ? 1 : 0;
#else
    return std::puts(argc > 1 ? argv[1] : "hello") < 0 ? 1 : 0;
#endif
}
