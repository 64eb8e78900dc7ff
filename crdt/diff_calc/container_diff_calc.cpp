/*
 * Forwards each step of a calculation to the calculator held in a variant, and wraps its result as
 * a RawDiff paired with a route. The kind is fixed at creation from the container index. After
 * that the caller runs start_tracking, apply_change per op, calculate_diff and reset_after_diff in
 * that order, with set_saw_non_forward_op ahead of the op it concerns. Kinds that have no use for
 * a step ignore it.
 */
#include "crdt/diff_calc/container_diff_calc.hpp"


namespace vael::crdt {

// The codes 0 to 5 match the order of the alternatives in Variant, and kind() casts the variant's
// index straight to Kind. Reordering one of the three without the others would mislabel
// calculators.
ContainerDiffCalc ContainerDiffCalc::create(ContainerIdx idx) {
  switch (idx.kind_code()) {
    case 0: return ContainerDiffCalc(MapDiffCalc(idx));
    case 1: return ContainerDiffCalc(ListDiffCalc{});
    case 2: return ContainerDiffCalc(std::make_unique<RichtextDiffCalc>());
    case 3: return ContainerDiffCalc(TreeDiffCalc(idx));
    case 4: return ContainerDiffCalc(MovableListDiffCalc{});
    case 5: return ContainerDiffCalc(CounterDiffCalc{});
    default: return ContainerDiffCalc(UnknownDiffCalc{});
  }
}

void ContainerDiffCalc::start_tracking(const VersionVector& lca_vv, DiffRoute route) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Counter and Unknown match no branch and do nothing. An alternative added to the variant
        // without a branch would compile and be skipped just as silently.
        if constexpr (std::is_same_v<T, MapDiffCalc>) c.start_tracking(route);
        else if constexpr (std::is_same_v<T, ListDiffCalc>) c.start_tracking(lca_vv);
        else if constexpr (std::is_same_v<T, std::unique_ptr<RichtextDiffCalc>>) c->start_tracking(lca_vv, route);
        else if constexpr (std::is_same_v<T, TreeDiffCalc>) c.start_tracking(route);
        else if constexpr (std::is_same_v<T, MovableListDiffCalc>) c.start_tracking(lca_vv, route);
      },
      v_);
}

// vv may be null, and only the three sequence kinds receive it. Map, tree and counter work from
// the op alone, and ops of an unknown kind are dropped.
void ContainerDiffCalc::apply_change(const OpLog& oplog, const ContextualOp& op, const VersionVector* vv) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MapDiffCalc>) c.apply_change(op);
        else if constexpr (std::is_same_v<T, ListDiffCalc>) c.apply_change(op, vv);
        else if constexpr (std::is_same_v<T, std::unique_ptr<RichtextDiffCalc>>) c->apply_change(oplog, op, vv);
        else if constexpr (std::is_same_v<T, TreeDiffCalc>) c.record_op(op);
        else if constexpr (std::is_same_v<T, MovableListDiffCalc>) c.apply_change(oplog, op, vv);
        else if constexpr (std::is_same_v<T, CounterDiffCalc>) c.apply_change(op);
      },
      v_);
}

std::pair<RawDiff, DiffRoute> ContainerDiffCalc::calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                                const DiffCalcVersionInfo& info,
                                                                const OnNewContainer& on_new_container) {
  return std::visit(
      [&](auto& c) -> std::pair<RawDiff, DiffRoute> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MapDiffCalc>) {
          auto [d, route] = c.calculate_diff(oplog, info, on_new_container);
          return {RawDiff::map(std::move(d)), route};
        } else if constexpr (std::is_same_v<T, ListDiffCalc>) {
          // The list calculator returns no route of its own, so its diff is always labelled
          // Checkout.
          return {RawDiff::list(c.calculate_diff(idx, oplog, info, on_new_container)), DiffRoute::Checkout};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<RichtextDiffCalc>>) {
          auto [rope, route] = c->calculate_diff(idx, oplog, info);
          return {RawDiff::richtext(std::move(rope)), route};
        } else if constexpr (std::is_same_v<T, TreeDiffCalc>) {
          // The mode is read before calculate_diff runs, so the choice below cannot be affected by
          // what that call does to the calculator.
          const bool checkout = c.mode() == TreeDiffCalc::Mode::Checkout;
          auto [d, route] = c.calculate_diff(oplog, info);
          // A created node brings its metadata map with it. Reporting that map as a new container
          // lets it get an entry even when none of its own ops were walked. Other actions, and
          // modes other than Checkout, report nothing here.
          if (checkout)
            for (const TreeDeltaItem& item : d.diff)
              if (std::holds_alternative<TreeDeltaAction::Create>(item.action.v))
                on_new_container(tree_node_meta_id(item.target));
          return {RawDiff::tree(std::move(d)), route};
        } else if constexpr (std::is_same_v<T, MovableListDiffCalc>) {
          // Braced initialisers are evaluated left to right, so the route is read after
          // calculate_diff has finished and includes any change that call made to it.
          return {RawDiff::movable_list(c.calculate_diff(idx, oplog, info, on_new_container)), c.route};
        } else if constexpr (std::is_same_v<T, CounterDiffCalc>) {
          return {RawDiff::counter(c.calculate_diff(info)), DiffRoute::Linear};
        } else {
          // An unknown raw diff counts as empty, so the caller drops it unless a parent's diff
          // brought the container in.
          return {RawDiff::unknown(), DiffRoute::Checkout};
        }
      },
      v_);
}

// Only map, richtext and tree calculators have something to reset. The others keep their state
// until the next start_tracking, where counter and unknown again do nothing.
void ContainerDiffCalc::reset_after_diff() {
  if (auto* m = std::get_if<MapDiffCalc>(&v_)) m->reset_after_diff();
  else if (auto* r = std::get_if<std::unique_ptr<RichtextDiffCalc>>(&v_)) (*r)->reset_after_diff();
  else if (auto* t = std::get_if<TreeDiffCalc>(&v_)) t->reset_after_diff();
}

void ContainerDiffCalc::set_saw_non_forward_op() {
  // A movable list keeps its flag in the list calculator nested inside it. The flag has to be set
  // before the op is applied, as the calculator cannot work this out from the op.
  if (auto* l = std::get_if<ListDiffCalc>(&v_)) l->saw_non_forward_op = true;
  else if (auto* m = std::get_if<MovableListDiffCalc>(&v_)) m->list.saw_non_forward_op = true;
  else if (auto* r = std::get_if<std::unique_ptr<RichtextDiffCalc>>(&v_)) (*r)->set_saw_non_forward_op();
}

}  // namespace vael::crdt
