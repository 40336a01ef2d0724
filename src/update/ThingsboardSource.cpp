#include "ThingsboardSource.h"

namespace Update {
namespace Sources {

std::atomic<int> ThingsboardMQTT::m_requestId{0};

ThingsboardMQTT::ThingsboardMQTT(Package::Type type, Thingsboard::Connector& connector,
                                 tuvik::Config& config)
    : Source("Thingsboard"), config(config), type(type), m_connector(&connector),
      m_chunkTimer(Timer::OneShot), m_checkTimer(Timer::OneShot) {}

ThingsboardMQTT::~ThingsboardMQTT() = default;

void ThingsboardMQTT::detach() {
    m_detached = true;
}
void ThingsboardMQTT::check() {}
void ThingsboardMQTT::download(std::shared_ptr<Package>) {}
void ThingsboardMQTT::notifyDownloadStarted(std::shared_ptr<Package>, std::shared_ptr<Package>) {}
void ThingsboardMQTT::notifyDownloadFinished(std::shared_ptr<Package>, std::shared_ptr<Package>,
                                             bool) {}
void ThingsboardMQTT::notifyVerifyFinished(std::shared_ptr<Package>, std::shared_ptr<Package>,
                                           bool) {}
void ThingsboardMQTT::notifyUpdateStarted(std::shared_ptr<Package>, std::shared_ptr<Package>) {}
void ThingsboardMQTT::notifyUpdateFinished(std::shared_ptr<Package>, std::shared_ptr<Package>,
                                           bool) {}
void ThingsboardMQTT::onConnected() {}
void ThingsboardMQTT::onDisconnected() {}
void ThingsboardMQTT::onAttributesReceived(const json&) {}
void ThingsboardMQTT::onChunkReceived(const std::string&) {}
void ThingsboardMQTT::onErrorReceived(const std::string&) {}
bool ThingsboardMQTT::downloadViaDirectUrl(std::shared_ptr<Package>) {
    return false;
}
bool ThingsboardMQTT::verifyPackage(std::shared_ptr<Package>) {
    return false;
}
void ThingsboardMQTT::notify(const std::string&, std::shared_ptr<Package>,
                             std::shared_ptr<Package>) {}
void ThingsboardMQTT::sendPendingNotifications() {}
void ThingsboardMQTT::savePendingNotifications() {}
void ThingsboardMQTT::loadPendingNotifications() {}
std::string ThingsboardMQTT::notificationsPath() const {
    return {};
}
std::deque<json> ThingsboardMQTT::pendingNotifications() const {
    return {};
}
std::deque<json> ThingsboardMQTT::parseNotifications(const std::string&, const std::string&,
                                                     std::size_t*, bool*) {
    return {};
}

} // namespace Sources
} // namespace Update
