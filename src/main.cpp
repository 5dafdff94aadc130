#include "console.hpp"
#include "menu.hpp"
#include "records.hpp"

int main() {
    auto io = con::native();
    con::atkill(records::droptemp);
    con::console c(*io);
    return emp::run(c);
}
