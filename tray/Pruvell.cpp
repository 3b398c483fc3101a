// Pruvell, the tray program of the token.
#include "ExitThreads.h"
#include "PruvellMain.h"

int main(int argc, char** argv) {
    pruvell::WaitForThreadsAtExit();
    return pruvell::RunPruvell(argc, argv);
}
