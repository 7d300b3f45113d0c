// Core work run from the module: its outcome as a value (a result, an error
// value, a fault, or exhausted memory), never a C++ exception, and the one
// translation of a failed outcome into the raised Python exception.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "core/error.h"
#include "jobs/messages.h"
#include "python/pyref.h"

namespace vyr::py {

// The module's InternalFault type (a borrowed reference), defined by module.cc.
PyObject* fault_type_of(PyObject* module);

// The outcome of guarded core work: a value, an error value, or a fault.
template <class T>
struct Outcome {
  enum class Kind { Ok, Error, Fault, NoMemory } kind = Kind::Fault;
  std::optional<Result<T>> result;
  std::string fault;
};

template <class T, class F>
Outcome<T> run_guarded(F&& work) {
  Outcome<T> out;
  try {
    out.result.emplace(work());
    out.kind = out.result->ok() ? Outcome<T>::Kind::Ok : Outcome<T>::Kind::Error;
  } catch (const std::bad_alloc&) {
    out.kind = Outcome<T>::Kind::NoMemory;
  } catch (...) {
    out.kind = Outcome<T>::Kind::Fault;
    out.fault = jobs::internal_fault_text();
  }
  return out;
}

// Turns a non-Ok outcome into the raised exception; returns nullptr.
template <class T>
PyObject* raise(PyObject* module, const Outcome<T>& out) {
  switch (out.kind) {
    case Outcome<T>::Kind::Error:
      PyErr_SetString(PyExc_ValueError, out.result->error().message().c_str());
      break;
    case Outcome<T>::Kind::NoMemory: PyErr_NoMemory(); break;
    default: PyErr_SetString(fault_type_of(module), out.fault.c_str()); break;
  }
  return nullptr;
}

}  // namespace vyr::py
