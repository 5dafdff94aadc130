#include "about.hpp"
#include "console.hpp"
#include "menu.hpp"
#include "records.hpp"

int main(int argc, char** argv) {
    if (int status = emp::about(argc, argv); status >= 0) return status;
    auto io = con::native();
    if (!io) return 1;  // the standard descriptors could not be made safe
    con::atkill(records::droptemp);
    con::console c(*io);
    return emp::run(c);
}
