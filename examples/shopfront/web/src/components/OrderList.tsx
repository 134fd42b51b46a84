import { OrderStore, useOrders } from "../store/orderStore";
import { formatPrice } from "../utils/format";

export function OrderList({ store }: { store: OrderStore }) {
  const orders = useOrders(store);
  return (
    <ul>
      {orders.map((order) => (
        <li key={order.id}>{formatPrice(order.total)}</li>
      ))}
    </ul>
  );
}
