// A small map with icons, a question, sources, links and relations; the reading tests in
// vitest and in the real window share it.
export function showcase(ru) {
  const L = (r, e) => (ru ? r : e);
  return {
    schemaVersion: 1,
    projectId: ru ? 'showcase-ru' : 'showcase-en',
    title: L('Сервис заказов', 'Order service'),
    rootCardId: 'root',
    cards: [
      {
        id: 'root',
        title: L('Сервис заказов', 'Order service'),
        layerIcon: 'architecture',
        body: L(
          'Сервис принимает заказы по HTTP, сохраняет их в [хранилище](card:store) и публикует события для [доставки](card:events).\n\nКаждый запрос проходит **проверку** и получает ключ идемпотентности.',
          'The service takes orders over HTTP, keeps them in the [store](card:store) and publishes events for [delivery](card:events).\n\nEvery request is **validated** and gets an idempotency key.',
        ),
        children: ['http', 'store', 'events'],
        sources: [{ path: 'src/orders/service.cpp', startLine: 12, endLine: 48 }, { path: 'docs/architecture.md' }],
        relations: [{ target: 'store', kind: 'flow', direction: 'forward', label: L('пишет', 'writes') }],
      },
      {
        id: 'http',
        title: L('HTTP-вход', 'HTTP entry'),
        layerTitle: L('Маршрутизация', 'Routing'),
        layerIcon: 'route',
        body: L(
          'Обработчик `POST /orders` разбирает тело запроса и отказывает с кодом 422, если в нём нет позиций. Затем заказ уходит в [хранилище](card:store).',
          'The `POST /orders` handler parses the body and answers 422 when it has no items. The order then goes to the [store](card:store).',
        ),
        sources: [{ path: 'src/orders/http.cpp', startLine: 3, endLine: 40 }],
      },
      {
        id: 'store',
        title: L('Хранилище', 'Store'),
        layerIcon: 'database',
        body: L(
          'Заказы лежат в таблице `orders` SQLite. Запись и событие о ней делаются в одной транзакции, поэтому событие не теряется при сбое.',
          'Orders live in the SQLite table `orders`. The row and its event are written in one transaction, so no event is lost on a crash.',
        ),
        sources: [{ path: 'src/orders/store.cpp', startLine: 20, endLine: 64 }],
        children: ['q1'],
        sequence: ['q1'],
      },
      {
        id: 'events',
        title: L('События', 'Events'),
        layerIcon: 'events',
        body: L(
          'Публикатор читает неотправленные события раз в секунду и отправляет их брокеру; повтор безопасен, получатели отбрасывают дубликаты по ключу.',
          'The publisher reads unsent events once a second and hands them to the broker; a retry is safe because receivers drop duplicates by key.',
        ),
        relations: [{ target: 'store', kind: 'flow', direction: 'reverse', label: L('читает', 'reads') }],
        sources: [],
      },
      {
        id: 'q1',
        title: L('Почему одна транзакция?', 'Why one transaction?'),
        layerTitle: L('Пояснение', 'Explanation'),
        layerIcon: 'explanation',
        body: L(
          'Если записать заказ и событие по отдельности, сбой между ними оставит заказ без события — доставка о нём не узнает.',
          'If the order and its event were written separately, a crash between them would leave an order without an event, and delivery would never hear of it.',
        ),
        origin: { parentId: 'store', selection: '', question: L('Зачем писать всё в одной транзакции?', 'Why write both in one transaction?') },
        sources: [],
      },
    ],
  };
}
