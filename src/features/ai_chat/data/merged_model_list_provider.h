#pragma once
// The merged model list in the state container. It never fails: a failing price list or
// credential listing leaves its part empty; nobody signed in gives the empty list.
//
//   auto models = container.read(mergedModelListProvider);
//   connect(models.get(), &MergedModelListSource::changed, ...);   // read again on change
//   MergedModelList list = co_await models->value();
//   models->invalidate();          // after a credential was added or changed
#include <QObject>

#include <memory>

#include <QCoro/QCoroTask>

#include "core/async/shared_task.h"
#include "core/state/state_container.h"
#include "features/ai_chat/model/merged_model_list.h"

namespace vexmora {
class NewApiPricing;
}

namespace vexmora::ai_chat {

// The body of the provider: reads the signed-in user, the shared service client and the price
// list, then lists the user's credentials.
QCoro::Task<MergedModelList> mergedModelList(StateContainer& container);

// Computes on first read; a change of the signed-in user, the shared client or the price list,
// or invalidate(), makes the next read compute again.
class MergedModelListSource : public QObject {
  Q_OBJECT
 public:
  explicit MergedModelListSource(StateContainer& container);

  QCoro::Task<MergedModelList> value();
  void invalidate();

 Q_SIGNALS:
  void changed();

 private:
  StateContainer& container_;
  std::shared_ptr<NewApiPricing> pricing_;  // watched while this list lives
  SharedTask<MergedModelList> current_;
};

// Auto-dispose.
extern const ProviderKey<MergedModelListSource> mergedModelListProvider;

}  // namespace vexmora::ai_chat
