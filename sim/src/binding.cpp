// binding.cpp - the core library's four callbacks bound to one Sensor.
#include "rq57/rq57.h"
#include "model.h"

namespace rq57sim {
namespace {

Sensor *g_current = nullptr;  // C callbacks carry no user pointer

int cb_write(uint8_t addr, uint8_t reg, uint8_t value) {
    return g_current ? g_current->write(addr, reg, value) : -1;
}
int cb_read(uint8_t addr, uint8_t reg, uint8_t *value) {
    return g_current ? g_current->read(addr, reg, value) : -1;
}
void cb_wait_ms(uint32_t count) {
    if (g_current) g_current->advance_us(uint64_t{count} * 1000u);
}
void cb_wait_10us(uint32_t count) {
    if (g_current) g_current->advance_us(uint64_t{count} * 10u);
}

}  // namespace

CoreBinding::CoreBinding(Sensor &sensor) : previous_(g_current) {
    g_current = &sensor;
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{cb_write, cb_read, cb_wait_ms, cb_wait_10us});
}

CoreBinding::~CoreBinding() {
    g_current = previous_;
    if (g_current == nullptr) SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{nullptr, nullptr, nullptr, nullptr});
}

}  // namespace rq57sim
