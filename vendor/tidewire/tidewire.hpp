#pragma once
// The library's roles for callers: Manager finds the one adapter, Adapter
// knows the peripherals and retrieves those already connected, Peripheral is
// a cheap handle to one peripheral instance.

#include "tidewire/api.hpp"
#include "tidewire/error.hpp"
#include "tidewire/src/corebluetooth/adapter.hpp"
#include "tidewire/src/corebluetooth/manager.hpp"
#include "tidewire/src/corebluetooth/peripheral.hpp"

namespace tidewire {

using corebluetooth::Adapter;
using corebluetooth::Manager;
using corebluetooth::NotificationStream;
using corebluetooth::Peripheral;

}  // namespace tidewire
