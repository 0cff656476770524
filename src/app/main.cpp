/*
 * Entry point; passes the arguments to run_app and returns its exit code.
 */
#include "app/application.h"

int main(int argc, char** argv) {
    return tarnis::run_app(argc, argv);
}
