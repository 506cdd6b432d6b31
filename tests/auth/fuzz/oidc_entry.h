// One fuzz input through every parser of outside input in the sign-in: the loopback request
// (its target and the callback in it), a deep link and a token endpoint answer.
#pragma once

#include <string_view>

namespace brisko::test {

// Aborts when an invariant breaks; returns normally otherwise.
void fuzz_oidc_input(std::string_view bytes);

}  // namespace brisko::test
