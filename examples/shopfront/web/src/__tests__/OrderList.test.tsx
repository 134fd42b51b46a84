import { render } from "@testing-library/react";
import { OrderList } from "../components/OrderList";
import { OrderStore } from "../store/orderStore";

test("renders no orders for an empty store", () => {
  const store = new OrderStore({} as never);
  expect(render(<OrderList store={store} />).container.querySelectorAll("li")).toHaveLength(0);
});
