#include "invoiceninja/invoiceninja.hpp"
