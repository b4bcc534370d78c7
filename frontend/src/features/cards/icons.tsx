// The card icons: the 64 keys of the back end's layer icon catalogue, each with its Russian and
// English label and its pictogram. A missing or unknown key draws the pictogram of "layers".

import {
  Activity, AppWindow, Archive, Bell, BookOpen, Box, Boxes, Brain, Cable, CalendarDays, ChartNoAxesCombined,
  CircleCheck, ClipboardList, Cloud, CodeXml, Container, CreditCard, Database, Earth, FileCode2, FileCog, Files,
  Filter, FlaskConical, GitBranch, GitMerge, HardDrive, KeyRound, Layers, Lightbulb, ListOrdered, Logs, MapPin,
  MessageSquare, Network, Package, Plug, Radio, Rocket, RotateCw, Route, ScanLine, Search, Server, Settings2,
  ShieldCheck, ShoppingCart, Smartphone, SquareTerminal, Table2, Timer, TriangleAlert, UserRound, Users, Waves,
  Workflow, Zap, type LucideIcon,
} from "lucide-react";
import type { Language } from "../../i18n";

export interface CardIconEntry {
  key: string;
  ru: string;
  en: string;
  Icon: LucideIcon;
}

const row = (key: string, ru: string, en: string, Icon: LucideIcon): CardIconEntry => ({ key, ru, en, Icon });

export const CARD_ICONS: readonly CardIconEntry[] = [
  row("layers", "Слои", "Layers", Layers),
  row("app", "Приложение", "Application", AppWindow),
  row("architecture", "Архитектура", "Architecture", Network),
  row("service", "Сервис", "Service", Server),
  row("module", "Модуль", "Module", Boxes),
  row("component", "Компонент", "Component", Box),
  row("api", "API", "API", Plug),
  row("network", "Сеть", "Network", Earth),
  row("gateway", "Шлюз", "Gateway", Cable),
  row("database", "База данных", "Database", Database),
  row("cache", "Кэш", "Cache", Zap),
  row("storage", "Хранилище", "Storage", HardDrive),
  row("queue", "Очередь", "Queue", ListOrdered),
  row("events", "События", "Events", Radio),
  row("stream", "Поток", "Stream", Waves),
  row("workflow", "Сценарий", "Workflow", Workflow),
  row("controller", "Контроллер", "Controller", ScanLine),
  row("route", "Маршрут", "Route", Route),
  row("handler", "Обработчик", "Handler", GitMerge),
  row("job", "Задание", "Job", ClipboardList),
  row("schedule", "Расписание", "Schedule", CalendarDays),
  row("settings", "Настройки", "Settings", Settings2),
  row("configuration", "Конфигурация", "Configuration", FileCog),
  row("source", "Код", "Code", CodeXml),
  row("terminal", "Терминал", "Terminal", SquareTerminal),
  row("build", "Сборка", "Build", Package),
  row("deploy", "Развёртывание", "Deployment", Rocket),
  row("container", "Контейнер", "Container", Container),
  row("cloud", "Облако", "Cloud", Cloud),
  row("security", "Безопасность", "Security", ShieldCheck),
  row("auth", "Вход", "Sign-in", UserRound),
  row("key", "Ключ", "Key", KeyRound),
  row("users", "Пользователи", "Users", Users),
  row("account", "Учётная запись", "Account", UserRound),
  row("billing", "Оплата", "Billing", CreditCard),
  row("orders", "Заказы", "Orders", ShoppingCart),
  row("inventory", "Склад", "Inventory", Archive),
  row("notifications", "Уведомления", "Notifications", Bell),
  row("search", "Поиск", "Search", Search),
  row("analytics", "Аналитика", "Analytics", ChartNoAxesCombined),
  row("metrics", "Метрики", "Metrics", Activity),
  row("logs", "Журналы", "Logs", Logs),
  row("tests", "Тесты", "Tests", FlaskConical),
  row("quality", "Проверка", "Quality", CircleCheck),
  row("documentation", "Документация", "Documentation", BookOpen),
  row("files", "Файлы", "Files", Files),
  row("data", "Данные", "Data", Table2),
  row("schema", "Схема", "Schema", FileCode2),
  row("integration", "Интеграция", "Integration", Plug),
  row("sync", "Синхронизация", "Sync", RotateCw),
  row("frontend", "Интерфейс", "Interface", AppWindow),
  row("mobile", "Мобильное приложение", "Mobile app", Smartphone),
  row("ai", "ИИ", "AI", Brain),
  row("explanation", "Пояснение", "Explanation", Lightbulb),
  row("time", "Время", "Time", Timer),
  row("location", "Место", "Location", MapPin),
  row("deployment", "Инфраструктура", "Infrastructure", Server),
  row("dependency", "Зависимость", "Dependency", GitMerge),
  row("message", "Сообщение", "Message", MessageSquare),
  row("version", "Версия", "Version", GitBranch),
  row("report", "Отчёт", "Report", ClipboardList),
  row("warning", "Предупреждение", "Warning", TriangleAlert),
  row("filter", "Фильтр", "Filter", Filter),
  row("migration", "Миграция", "Migration", Database),
];

const BY_KEY = new Map(CARD_ICONS.map((e) => [e.key, e]));

export function iconEntry(key: string | null | undefined): CardIconEntry {
  return BY_KEY.get(key ?? "") ?? CARD_ICONS[0];
}

export const iconLabel = (entry: CardIconEntry, language: Language) => (language === "ru" ? entry.ru : entry.en);

export function CardIcon({ icon, size = 16, className }: { icon: string | null | undefined; size?: number; className?: string }) {
  const { Icon } = iconEntry(icon);
  return <Icon size={size} aria-hidden className={className ?? "card-icon"} data-icon={BY_KEY.has(icon ?? "") ? icon : "layers"} />;
}
