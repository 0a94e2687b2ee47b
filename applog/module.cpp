/*
 * Makes module handles and ties a module's stay on a thread to an object: the core supplies the
 * kind on entry, and the destructor logs it as leaving.
 */
#include "applog/module.hpp"

#include <cstdint>
#include <map>
#include <mutex>

#include "applog/detail.hpp"

namespace applog {
namespace {

constexpr const char* leave_suffix = " leave";

// Never destroyed: threads that a pool starts while the process exits still name themselves.
std::string numbered_name(const std::string& name) {
  static auto* const numbering_mutex = new std::mutex;
  static auto* const next_numbers = new std::map<std::string, std::uint64_t>;
  std::lock_guard<std::mutex> lock(*numbering_mutex);
  // A new name starts at 0; the lock keeps two threads from taking one number.
  return name + std::to_string((*next_numbers)[name]++);
}

}  // namespace

module::module() :detail_(std::make_shared<const detail>()) {}

module::module(std::string name, unsigned flags) :detail_(std::make_shared<const detail>(detail{
    (flags & numbered) != 0 ? numbered_name(name) : std::move(name), flags})) {}

scoped_module::scoped_module(module m, log_level level)
    : core_(applog::detail::reference()), module_(std::move(m)), level_(level) {
  // Without a core kind_ stays empty, which silences the destructor.
  if (core_) kind_ = core_->enter_module(module_, level_);
}

scoped_module::~scoped_module() {
  // Runs before module_ is released, so sinks still judge the line inside the module.
  if (!kind_.empty()) TD_LOG(level_) << kind_ << leave_suffix;
}

}  // namespace applog
