/*
 * Sorts the standard exception that export_frame has caught into a public code by rethrowing it
 * through typed handlers.
 */
#include "sdk/export_frame.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace shared_internals {

int std_exception_to_error_code() noexcept {
  try {
    // Needs an exception being handled: with none, a bare throw calls std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return 121;
  } catch (const std::bad_cast&) {
    return 122;
  } catch (const std::bad_exception&) {
    return 123;
  } catch (const std::bad_typeid&) {
    return 124;
  } catch (const std::ios_base::failure&) {
    return 125;
  } catch (const std::logic_error&) {
    return 126;
  } catch (const std::runtime_error&) {
    return 127;
  } catch (...) {
    return kUnhandledStandardError;
  }
}

}  // namespace shared_internals
