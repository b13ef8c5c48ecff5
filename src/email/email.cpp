#include "email/email.hpp"

namespace email {

// Mail sending is not built yet: nothing to prepare.
void InitEmail() {}

}  // namespace email
