#include "about.hpp"
#include "console.hpp"
#include "menu.hpp"
#include "records.hpp"

int main(int argc, char** argv) {
    if (int status = emp::about(argc, argv); status >= 0) return status;
    auto io = con::native();
    con::atkill(records::droptemp);
    con::console c(*io);
    return emp::run(c);
}
