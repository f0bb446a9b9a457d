// The program's entry; the program body (program.h) does all the work.
#include "program.h"

int main(int argc, char **argv) {
    return RunProgram(argc, argv);
}
